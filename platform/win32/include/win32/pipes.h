#pragma once
// Named pipes ("\\.\Pipe\<name>") between processes of the machine's boot,
// on AF_UNIX SOCK_SEQPACKET sockets in run/pipe/. Message boundaries are
// kept: a read takes one message; a short buffer gets its start (message
// read mode: FALSE with ERROR_MORE_DATA) and the rest stays for the next
// read, and PeekNamedPipe tells how much of the message is left.
//
// Safety rules the platform adds: one process serves a name (another
// server's create fails with ERROR_ACCESS_DENIED); only root or the owner of
// the machine directory may serve (run/pipe/ is theirs alone); a client
// refuses (ERROR_ACCESS_DENIED) a server that does not run as LocalSystem;
// the server checks each client against the pipe's descriptor (refused:
// ERROR_ACCESS_DENIED at the client's open); a message is at most 1 MiB by
// default: a larger write fails unsent with ERROR_INVALID_PARAMETER and a
// larger incoming message fails the read with ERROR_NOT_ENOUGH_QUOTA and
// ends the connection, nothing allocated for it.
//
// Clients open with CreateFileW (the file front routes pipe paths here);
// ReadFile, WriteFile, FlushFileBuffers and CloseHandle work on both ends.
// A client opened with FILE_FLAG_OVERLAPPED may leave a read pending
// (files.h: ReadFile, GetOverlappedResult, CancelIo).

#include "win32/files.h"
#include "win32/security.h"

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_NOWAIT = 0x00000001;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
inline constexpr DWORD NMPWAIT_NOWAIT = 0x00000001;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
inline constexpr DWORD ERROR_PIPE_LISTENING = 536;
inline constexpr DWORD ERROR_CANNOT_IMPERSONATE = 1368;

// One instance of the pipe (at most `max_instances`, 255 = unlimited) in
// listening state; clients may connect before ConnectNamedPipe is called.
// Bad name: ERROR_INVALID_NAME; over the instance limit: ERROR_PIPE_BUSY.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                        LPSECURITY_ATTRIBUTES security);
// Blocks until a client is on this instance: TRUE; one already was: FALSE
// with ERROR_PIPE_CONNECTED; closing the handle ends the wait (FALSE,
// ERROR_BROKEN_PIPE). Overlapped use is not supported (it blocks too).
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
// Ends the client's connection. The instance takes no new client (they see
// ERROR_PIPE_BUSY, as with every instance busy) until ConnectNamedPipe.
BOOL DisconnectNamedPipe(HANDLE pipe);
// Never blocks. `left_this_message` counts what is left of the message a
// read would take now (0 when none is waiting).
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD total_available,
                   LPDWORD left_this_message);
// No server: FALSE with ERROR_FILE_NOT_FOUND at once; every instance busy
// past the time-out: ERROR_SEM_TIMEOUT.
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout);
// Wait, open, write one message, read one reply (message mode), close. An
// instance another client takes between the wait and the open is waited for
// again within the time-out (ERROR_PIPE_BUSY or ERROR_SEM_TIMEOUT past it).
BOOL CallNamedPipeW(LPCWSTR name, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                    DWORD out_size, LPDWORD read, DWORD timeout);
// Only the read mode (PIPE_READMODE_BYTE / PIPE_READMODE_MESSAGE) and the
// wait mode (PIPE_NOWAIT: a read with no message waiting fails at once with
// ERROR_NO_DATA) are used.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD max_collection,
                             LPDWORD collect_timeout);
// Server side: the connected client's process id, from the socket's peer.
BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG process_id);
// Server side: the calling thread acts as the connected client until
// RevertToSelf (win32/security.h).
BOOL ImpersonateNamedPipeClient(HANDLE pipe);

namespace win32 {

inline constexpr DWORD default_pipe_message_cap = 1024 * 1024;

}  // namespace win32
