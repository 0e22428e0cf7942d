// Decoding a file op's payload, running it as requests on the handle, and
// the client's payload encoders.

#include "machine/file_ops.h"

#include <cstring>
#include <iterator>
#include <string>

#include "machine/file_requests.h"
#include "nt/caller.h"
#include "nt/control_access.h"
#include "nt/object.h"

namespace machine {
namespace {

// Carries file operations as a number, a code and a byte payload, and turns them back into
// requests on an open handle. execute_file_op checks the operation's range, then the handle's
// access, and only then decodes the payload and calls the matching request function; finish trims
// the output for the reply. offset_payload and set_payload write the layouts that the decoder
// reads: an eight-byte little-endian offset before data, or one replace byte before a record.
// Encoder and decoder therefore have to change together.
std::uint64_t get_u64(std::span<const std::byte> p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(p[std::size_t(i)]);
    return v;
}

// STATUS_BUFFER_OVERFLOW is a warning that NT_SUCCESS rejects, yet the buffer holds the part that
// fitted, so it returns data too. Other failures return no bytes but keep the information value.
FileOpReply finish(NTSTATUS status, ULONG_PTR information, std::vector<std::byte> room,
                   bool returns_data) {
    FileOpReply reply{status, information, {}};
    if (returns_data && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)) {
        // The minimum keeps resize from growing the buffer: 100 bytes reported in a room of 512
        // give 100, while 76 reported in a room of 40 give 40.
        room.resize(std::min<std::size_t>(room.size(), information));
        reply.output = std::move(room);
    }
    return reply;
}

FileOpReply set_information(HANDLE file, std::uint32_t what, std::span<const std::byte> payload) {
    // The replace byte is mandatory; without this check payload[0] and begin() + 1 would reach
    // past an empty payload.
    if (payload.empty()) return {STATUS_INVALID_PARAMETER, 0, {}};
    const bool replace = payload[0] != std::byte{0};
    // A copy, because the payload is read-only and a rename record is changed below.
    std::vector<std::byte> record(payload.begin() + 1, payload.end());
    if (what == FileRenameInformation) {
        // The fixed fields before FileName have to be present before any of them is written.
        if (record.size() < offsetof(FILE_RENAME_INFORMATION, FileName))
            return {STATUS_INVALID_PARAMETER, 0, {}};
        auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(record.data());
        rename->RootDirectory = nullptr;  // another process's handle means nothing here
        // The leading payload byte decides, whatever the record itself says.
        rename->ReplaceIfExists = replace;
    }
    const NTSTATUS status = set_file(file, static_cast<FILE_INFORMATION_CLASS>(what),
                                     record.data(), static_cast<ULONG>(record.size()), replace);
    return {status, 0, {}};
}

// The major function each op sends, in FileOp's order.
constexpr UCHAR op_majors[] = {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_QUERY_INFORMATION,
                               IRP_MJ_SET_INFORMATION, IRP_MJ_DIRECTORY_CONTROL,
                               IRP_MJ_QUERY_VOLUME_INFORMATION, IRP_MJ_FLUSH_BUFFERS};
// Checks the number of entries only. A reordered FileOp still compiles, so the table's order has
// to be kept by hand.
static_assert(std::size(op_majors) == std::size_t(FileOp::flush) - std::size_t(FileOp::read) + 1);

// The I/O manager's check of the handle's access for the caller's mode,
// before the request is built.
NTSTATUS check_access(HANDLE file, std::uint16_t op, std::uint32_t code) {
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION handle{};
    // The handle is looked up in the caller's mode and with no rights demanded; the rights it was
    // granted are judged by the call at the end.
    const KPROCESSOR_MODE mode = ExGetPreviousMode();
    const NTSTATUS status =
        ObReferenceObjectByHandle(file, 0, *IoFileObjectType, mode, &object, &handle);
    if (!NT_SUCCESS(status)) return status;
    // Only the granted access is needed from here on, and the request takes its own reference
    // later.
    ObDereferenceObject(object);
    // The index is the distance from FileOp::read, 0 for read and 6 for flush, so op must already
    // have passed is_file_op.
    return nt::check_request_access(op_majors[op - static_cast<std::uint16_t>(FileOp::read)], code,
                                    handle.GrantedAccess, mode);
}

}  // namespace

// Seven values, one for each entry of op_majors. A new operation needs this range, the table and
// the switch in execute_file_op changed together.
bool is_file_op(std::uint16_t op) { return op >= 0x10 && op <= 0x16; }

FileOpReply execute_file_op(HANDLE file, std::uint16_t op, std::uint32_t code,
                            std::span<const std::byte> payload, std::uint32_t out_length) {
    if (!is_file_op(op)) return {STATUS_INVALID_PARAMETER, 0, {}};
    // Any nonzero status ends the operation and is returned as it is, before the output room is
    // allocated.
    if (const NTSTATUS denied = check_access(file, op, code)) return {denied, 0, {}};
    std::vector<std::byte> room(out_length);
    ULONG_PTR n = 0;
    switch (static_cast<FileOp>(op)) {
    case FileOp::read: {
        if (payload.size() != 8) return {STATUS_INVALID_PARAMETER, 0, {}};
        const NTSTATUS status = read_file(file, get_u64(payload), room.data(), out_length, n);
        return finish(status, n, std::move(room), true);
    }
    case FileOp::write: {
        // Eight bytes alone are valid and make a write of no data at that offset.
        if (payload.size() < 8) return {STATUS_INVALID_PARAMETER, 0, {}};
        const auto data = payload.subspan(8);
        const NTSTATUS status = write_file(file, get_u64(payload), data.data(),
                                           static_cast<ULONG>(data.size()), n);
        return {status, n, {}};
    }
    case FileOp::query_information: {
        const NTSTATUS status = query_file(file, static_cast<FILE_INFORMATION_CLASS>(code),
                                           room.data(), out_length, n);
        return finish(status, n, std::move(room), true);
    }
    case FileOp::set_information: return set_information(file, code, payload);
    case FileOp::directory: {
        // The pattern travels as UTF-16 units, so 6 bytes make 3 characters and an odd count is
        // refused.
        if (payload.size() % 2) return {STATUS_INVALID_PARAMETER, 0, {}};
        std::u16string pattern(payload.size() / 2, u'\0');
        if (!payload.empty()) std::memcpy(pattern.data(), payload.data(), payload.size());
        // An empty pattern asks for all names. Here code carries the restart flag and not an
        // information class.
        const NTSTATUS status = query_directory(file, pattern.empty() ? u"*" : pattern,
                                                code & file_op_restart_scan, room.data(),
                                                out_length, n);
        return finish(status, n, std::move(room), true);
    }
    case FileOp::volume_information: {
        const NTSTATUS status = query_volume(file, static_cast<FS_INFORMATION_CLASS>(code),
                                             room.data(), out_length, n);
        return finish(status, n, std::move(room), true);
    }
    case FileOp::flush: return {flush_file(file), 0, {}};
    }
    return {STATUS_INVALID_PARAMETER, 0, {}};
}

// Writes the low byte first: offset 0x1234 becomes 34 12 followed by six zero bytes, and then the
// data.
std::vector<std::byte> offset_payload(std::uint64_t offset, std::span<const std::byte> data) {
    std::vector<std::byte> out(8 + data.size());
    for (int i = 0; i < 8; ++i) out[std::size_t(i)] = std::byte(offset >> (8 * i));
    if (!data.empty()) std::memcpy(out.data() + 8, data.data(), data.size());
    return out;
}

// An empty record still gives one byte, the least that set_information accepts.
std::vector<std::byte> set_payload(bool replace_if_exists, std::span<const std::byte> record) {
    std::vector<std::byte> out(1 + record.size());
    out[0] = std::byte(replace_if_exists ? 1 : 0);
    if (!record.empty()) std::memcpy(out.data() + 1, record.data(), record.size());
    return out;
}

}  // namespace machine
