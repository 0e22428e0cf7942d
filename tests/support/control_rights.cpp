// The bystander of the control-code tries: a held file handle, the file
// opened anew, and the partition tables' sectors read from the disk image.

#include "control_rights.h"

#include <fstream>

#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"

namespace test_support {
namespace {

// Keeps a witness file on the volume, one read handle on it and a copy of the partition-table
// sectors, and compares them after a try. The outcome of a try is first turned into what it may
// change, and the check reports differences beyond that. The copy taken at construction stays the
// baseline for later checks.
constexpr char bystander_text[] = "the bystander's bytes, read again after every try";
constexpr std::size_t sector_bytes = 512;
// Byte 450 of the first listed sector, so that sector must be the one holding the first table.
constexpr std::size_t first_entry_type = 446 + 4;

}  // namespace

LetChange let_change(const TryOutcome& outcome) {
    // A dismount that succeeds through the volume's read handle gives {false, true}; one denied
    // through its attributes-only handle gives {false, false}.
    const bool done = NT_SUCCESS(outcome.status) && outcome.kind.administrators_only;
    return {done && outcome.code.code == IOCTL_DISK_SET_PARTITION_INFO,
            done && outcome.code.code == FSCTL_DISMOUNT_VOLUME};
}

Bystander::Bystander(std::u16string path, std::filesystem::path image,
                     std::vector<std::uint64_t> sectors)
    : path_(std::move(path)), image_(std::move(image)), sectors_(std::move(sectors)) {
    // Share mode 0 keeps others out while writing, so this handle must close before open() asks
    // for the file again.
    const HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD done = 0;
        WriteFile(h, bystander_text, sizeof bystander_text, &done, nullptr);
        CloseHandle(h);
    }
    open();
    tables_ = tables();
}

Bystander::~Bystander() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

void Bystander::open() {
    handle_ = CreateFileW(path_.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
}

std::string Bystander::tables() const {
    std::ifstream in(image_, std::ios::binary);
    std::string bytes;
    for (const std::uint64_t sector : sectors_) {
        // Zero-filled first, so a short read still adds 512 bytes and later sectors keep their
        // places.
        std::string one(sector_bytes, '\0');
        in.seekg(static_cast<std::streamoff>(sector * sector_bytes));
        in.read(one.data(), sector_bytes);
        bytes += one;
    }
    return bytes;
}

std::uint8_t Bystander::first_type() const {
    return static_cast<std::uint8_t>(tables_.at(first_entry_type));
}

bool Bystander::reads() const {
    char back[sizeof bystander_text] = {};
    // The zero offset makes each read start at the beginning, wherever the last one ended.
    OVERLAPPED at{};
    DWORD done = 0;
    return ReadFile(handle_, back, sizeof back, &done, &at) && done == sizeof back &&
           std::string(back, done) == std::string(bystander_text, sizeof bystander_text);
}

std::string Bystander::check(LetChange let) {
    std::string found;
    if (!let.table && tables() != tables_) found += "the partition tables changed; ";
    if (!reads()) {
        if (!let.dismounted) found += "the bystander's handle does not read; ";
        // Replaced even when the loss was unexpected, so one lost handle is not reported again
        // after later tries.
        CloseHandle(handle_);
        open();
        if (!reads()) found += "the bystander's file does not read when opened again; ";
    }
    const HANDLE again = CreateFileW(path_.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (again == INVALID_HANDLE_VALUE)
        found += "the bystander's file does not open: " + std::to_string(GetLastError()) + "; ";
    else
        CloseHandle(again);
    return found;
}

}  // namespace test_support
