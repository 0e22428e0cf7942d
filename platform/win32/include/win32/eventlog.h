#pragma once
// The event log: sources registered on this computer report records that
// are appended, one line each, to the machine's eventlog/<log>.log
// (Application for ReportEventW; the service manager writes System). No
// message table is interpreted: insertion strings are stored as given and
// read back as given. The line format is in platform/machine/README.md.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/security.h"
#include "win32/types.h"

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// `server` null, empty or this computer's name (with or without a leading
// "\\"); another computer: null with 1722. A null, empty or over-long
// (more than 256 characters) source: 87. No current machine: 2.
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
// 6 for a handle that is not an event source.
BOOL DeregisterEventSource(HANDLE event_log);
// Appends one record. 87 for an unknown type, an invalid `user_sid`, more
// than 256 strings, a null string (or a null array with a count), data
// without bytes, or a record too long for one line (64 KiB); 5 or 3 when the
// log cannot be written. A failed report writes nothing; one a full disk
// refused waits in the process (append_event_record) and succeeds.
BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD num_strings, DWORD data_size, LPCWSTR* strings, LPVOID raw_data);

namespace win32 {

// One record as it is stored: `time` is UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
struct EventRecord {
    std::string time;
    std::u16string source;
    WORD type = EVENTLOG_INFORMATION_TYPE;
    WORD category = 0;
    DWORD event_id = 0;
    std::optional<std::u16string> sid;  // text form, "S-1-..."
    std::vector<std::u16string> strings;
    std::vector<BYTE> data;
};

// The longest line (terminator included) a record may take.
inline constexpr std::size_t max_event_line = 64 * 1024;
// A log at this size moves to "<log>.log.1" before the next record.
inline constexpr std::uint64_t event_log_rotate_size = 16ull * 1024 * 1024;

// The record's line without its terminator, and back (nullopt for a line
// that is not one whole record).
std::string encode_event_record(const EventRecord& record);
std::optional<EventRecord> decode_event_record(std::string_view line);

// Records of a process that a full disk refused wait in it, at most this
// many per log; the count of the rest is written in their place.
inline constexpr std::size_t held_event_records = 256;

// Appends `record` (its time set now when empty) to eventlog/<log>.log of
// the current machine as one write under an exclusive lock, so writers of
// several processes never mix lines. Returns 0 or a Win32 error, in which
// case nothing was written. Thread-safe. A record the file system refuses
// for want of room is kept (0 is returned): this process's next append to
// the log writes the kept ones first, in order, and then, when more came
// than were kept, a warning of source "EventLog" saying "N event records
// were lost: the disk was full". Records still kept when the process exits
// get one more try then; those that still find no room are counted beside
// the log, and the next append of any process that finds room writes that
// warning first. A process killed loses its kept records unsaid; a child
// forked without exec starts with none of its parent's.
DWORD append_event_record(std::string_view log, EventRecord record);

// The records of `log` under `eventlog_dir`, the rotated file first; lines
// that do not decode are counted in `bad_lines` when given.
std::vector<EventRecord> read_event_log(const std::filesystem::path& eventlog_dir,
                                        std::string_view log, std::size_t* bad_lines = nullptr);

// "error", "warning", "information", "success", "audit-success",
// "audit-failure"; nullptr for a type the log does not know.
const char* event_type_name(WORD type);

}  // namespace win32
