#pragma once
// The file operations a kernel file handle answers, in the shape the kernel
// host's data socket carries them (ops 0x10-0x16 of its framing; the header's
// `code` and `out_length` fields, and a payload), and their one executor.
// The in-process route runs the executor itself; the kernel host runs it
// for a connection's handle. Numbers in payloads are little-endian.
//
//   0x10 READ               payload u64 offset; out_length bytes wanted -> the bytes read
//   0x11 WRITE              payload u64 offset + the bytes -> information = bytes written
//   0x12 QUERY_INFORMATION  code = FILE_INFORMATION_CLASS; out_length = room -> the record
//   0x13 SET_INFORMATION    code = class; payload u8 replace-if-exists + the record (a
//                           rename's RootDirectory is ignored: names are from the root)
//   0x14 DIRECTORY          code bit 0 = restart; payload = UTF-16LE pattern ("*" when
//                           empty); out_length = room -> FILE_BOTH_DIR_INFORMATION entries
//   0x15 VOLUME_INFORMATION code = FS_INFORMATION_CLASS; out_length = room -> the record
//   0x16 FLUSH
//
// Output is min(information, out_length) bytes, also with STATUS_BUFFER_OVERFLOW.

#include <cstdint>
#include <span>
#include <vector>

#include "nt/file_information.h"

namespace machine {

enum class FileOp : std::uint16_t {
    read = 0x10,
    write = 0x11,
    query_information = 0x12,
    set_information = 0x13,
    directory = 0x14,
    volume_information = 0x15,
    flush = 0x16,
};

inline constexpr std::uint32_t file_op_restart_scan = 0x1;
// What one op may move either way over the kernel host's socket (its
// framing's cap, which the framing enforces).
inline constexpr std::uint32_t file_op_cap = 4u << 20;

bool is_file_op(std::uint16_t op);

struct FileOpReply {
    NTSTATUS status = STATUS_SUCCESS;
    std::uint64_t information = 0;
    std::vector<std::byte> output;
};

// Runs one op on an open kernel file handle at PASSIVE_LEVEL. A short or
// malformed payload or an unknown op is STATUS_INVALID_PARAMETER. For a
// user-mode caller (the calling thread's previous mode) the handle must hold
// the access the op needs (nt/control_access.h's check_request_access: a
// handle opened to read neither writes, renames nor deletes): else
// STATUS_ACCESS_DENIED and nothing is sent.
FileOpReply execute_file_op(HANDLE file, std::uint16_t op, std::uint32_t code,
                            std::span<const std::byte> payload, std::uint32_t out_length);

// Payloads for the client side.
std::vector<std::byte> offset_payload(std::uint64_t offset, std::span<const std::byte> data = {});
std::vector<std::byte> set_payload(bool replace_if_exists, std::span<const std::byte> record);

}  // namespace machine
