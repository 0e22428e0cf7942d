// VXUSER_tok_config::is_trivial: "password" and the list of trivial passwords
// the installation keeps in VxTokens\Data\TrivialPwds.dat under the policy
// folder (UTF-16 little-endian, one password per line). The list is any file:
// odd sizes, long lines and missing line ends are read without complaint.

#include "vxlx/tok_config.h"

#include "util/trace_scope.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/text.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr DWORD chunk_size = 32768;
constexpr std::size_t max_line_units = 255;
constexpr WCHAR byte_order_mark = 0xFEFF;
constexpr std::u16string_view list_path = u"VxTokens\\Data\\TrivialPwds.dat";

class FileHandle {
public:
    explicit FileHandle(HANDLE handle) noexcept : handle_(handle) {}
    ~FileHandle() {
        if (is_open()) CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool is_open() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_;
};

// Gathers the lines of the list one code unit at a time. A line ends at a
// line feed; the mark and other units below 32 (CR included) are skipped and
// units past the 255th of a line dropped. A last line without a line feed is
// never compared.
class LineMatcher {
public:
    explicit LineMatcher(std::u16string_view password) noexcept : password_(password) {}

    // True when `unit` ends a line equal to the password, ignoring case.
    bool feed(WCHAR unit) {
        if (unit == u'\n') {
            const bool match = win32::equals_ignore_case({line_.data(), count_}, password_);
            count_ = 0;
            return match;
        }
        if (unit < 32 || unit == byte_order_mark) return false;
        if (count_ < line_.size()) line_[count_++] = unit;
        return false;
    }

private:
    std::u16string_view password_;
    std::array<WCHAR, max_line_units> line_{};
    std::size_t count_ = 0;
};

std::u16string list_file(const WCHAR* policy_dir) {
    std::u16string path(policy_dir);
    if (path.empty() || (path.back() != u'\\' && path.back() != u'/')) path += u'\\';
    path += list_path;
    return path;
}

// Bytes are paired into units across chunk boundaries; an odd last byte is
// left over and ignored.
bool listed_in_file(const VXLX_trace_scope& scope, const std::u16string& path,
                    std::u16string_view password) {
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_open()) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            scope.print("the list cannot be opened: %u", unsigned(error));
        }
        return false;
    }
    std::vector<BYTE> chunk(chunk_size);
    LineMatcher matcher(password);
    int low_byte = -1;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), chunk.data(), chunk_size, &read, nullptr)) {
            scope.print("reading the list failed: %u", unsigned(GetLastError()));
            return false;
        }
        if (read == 0) return false;
        for (DWORD i = 0; i < read; ++i) {
            if (low_byte < 0) {
                low_byte = chunk[i];
                continue;
            }
            const auto unit = static_cast<WCHAR>(low_byte | (chunk[i] << 8));
            low_byte = -1;
            if (matcher.feed(unit)) return true;
        }
    }
}

}  // namespace

BOOL VXUSER_tok_config::is_trivial(const WCHAR* text) {
    VXLX_trace_scope scope("VXUSER_tok_config::is_trivial");
    const std::u16string_view password =
        text == nullptr ? std::u16string_view() : std::u16string_view(text);
    if (win32::equals_ignore_case(password, u"password")) return TRUE;
    std::array<WCHAR, MAX_PATH> policy_dir{};
    get_policy_dir(policy_dir.data(), static_cast<DWORD>(policy_dir.size()));
    policy_dir.back() = 0;
    return listed_in_file(scope, list_file(policy_dir.data()), password) ? TRUE : FALSE;
}
