// The held log: opened at the first line, checked against its path before
// later ones (once a `name_look` at most), and opened again once it was
// deleted or renamed away.

#include "util/trace_log_file.h"

#include <array>

#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/held_text.h"
#include "win32/handles.h"
#include "win32/security.h"

namespace {

// The open file's name now; empty when it has none (deleted) or the
// platform cannot tell.
std::u16string name_of(HANDLE file) {
    std::array<WCHAR, 1024> name{};
    const DWORD n = GetFinalPathNameByHandleW(file, name.data(), DWORD(name.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return n != 0 && n < name.size() ? std::u16string(name.data(), n) : std::u16string();
}

}  // namespace

VXLX_trace_log_file::VXLX_trace_log_file(std::u16string path, const WCHAR* descriptor,
                                         std::uint64_t limit)
    : path_(std::move(path)),
      descriptor_(descriptor),
      limit_(limit),
      file_(INVALID_HANDLE_VALUE),
      held_(std::make_unique<win32::HeldText>(held_cap)) {}

VXLX_trace_log_file::~VXLX_trace_log_file() { close(); }

void VXLX_trace_log_file::append(const char* text, std::size_t length) {
    if (length == 0) return;
    std::size_t written = 0;
    {
        // The usual line: nothing waits, and the held file still has its
        // name and room.
        std::shared_lock hold(mutex_);
        if (!waiting_ && file_ != INVALID_HANDLE_VALUE && !name_.empty() && has_room(length) &&
            named_lately()) {
            written = write_some({text, length});
            if (written == length) return;
        }
    }
    const std::string_view rest(text + written, length - written);
    std::lock_guard hold(mutex_);
    if (file_ != INVALID_HANDLE_VALUE && !still_named()) close();
    if (file_ == INVALID_HANDLE_VALUE) open();
    if (file_ != INVALID_HANDLE_VALUE && !has_room(rest.size())) rotate();
    if (file_ == INVALID_HANDLE_VALUE) {
        // A log that cannot be made for want of room waits like a refused
        // line; one that cannot be made at all drops the line.
        const DWORD error = GetLastError();
        if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) hold_back(rest);
        return;
    }
    const auto put = [this](std::string_view bytes) -> long { return long(write_some(bytes)); };
    held_->write_with(put);  // what waits goes first, when there is room now
    held_->keep(rest);
    held_->write_with(put);
    waiting_ = !held_->empty();
    if (name_.empty()) close();
}

void VXLX_trace_log_file::hold_back(std::string_view text) {
    held_->keep(text);
    waiting_ = true;
}

std::size_t VXLX_trace_log_file::write_some(std::string_view bytes) {
    DWORD written = 0;
    WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    size_ += written;
    return written;
}

bool VXLX_trace_log_file::has_room(std::size_t length) const {
    const std::uint64_t size = size_;
    return !limit_ || size == 0 || size + length <= limit_;
}

// The full log becomes the one earlier file; a log that cannot be renamed
// is kept and grows (the lines matter more than the bound).
void VXLX_trace_log_file::rotate() {
    close();
    MoveFileExW(path_.c_str(), (path_ + u".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    open();
}

// The held file still carries the name it had when opened: not deleted,
// not renamed away.
bool VXLX_trace_log_file::still_named() { return name_of(file_) == name_; }

// The same, trusting a look that found the name less than a `name_look` ago.
bool VXLX_trace_log_file::named_lately() {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now().time_since_epoch().count();
    if (now - named_at_.load(std::memory_order_relaxed) <
        std::chrono::duration_cast<clock::duration>(name_look).count())
        return true;
    if (!still_named()) return false;
    named_at_.store(now, std::memory_order_relaxed);
    return true;
}

void VXLX_trace_log_file::open() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (descriptor_ && !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                           descriptor_, SDDL_REVISION_1, &descriptor, nullptr))
        return;
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    // Shared for deletion, so the log can be removed or rotated while held.
    file_ = CreateFileW(path_.c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        descriptor ? &security : nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (descriptor) LocalFree(descriptor);
    name_ = file_ == INVALID_HANDLE_VALUE ? std::u16string() : name_of(file_);
    named_at_ = name_.empty() ? 0 : std::chrono::steady_clock::now().time_since_epoch().count();
    LARGE_INTEGER size{};
    size_ = file_ != INVALID_HANDLE_VALUE && GetFileSizeEx(file_, &size)
                ? static_cast<std::uint64_t>(size.QuadPart)
                : 0;
}

void VXLX_trace_log_file::close() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    named_at_ = 0;
}
