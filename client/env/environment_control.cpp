// Control requests (folders, module verification switch) and the module
// verification itself.

#include "vxlx/environment.h"

#include <cstring>

#include "env/directory_tree.h"
#include "vxlx/language_locator.h"
#include "env/module_owner_check.h"
#include "vxlx/module_signature.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

// Answers control requests placed in a caller's buffer and verifies module signatures. control()
// picks the handler; the folder and verify handlers insist on the exact structure size and return
// 1 once an answer is written, 0 when the buffer was left alone. The outcome of a verification is
// in the request's result field, not in that return value. The switch verification_on_ decides
// whether a verify request reaches verify_module, while a direct call to verify_module ignores it.
constexpr DWORD verify_request_size = sizeof(VXLX_verify_request);
constexpr DWORD folder_request_size = sizeof(VXLX_folder_request);

// The data folders exist in this form only on NT 6.
bool is_windows_6() {
    OSVERSIONINFOW info{};
    // GetVersionExW reads this field to learn which structure it was given and fails when it is
    // not set.
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT &&
           info.dwMajorVersion == 6;
}

// The shell folder, a backslash and the last name of the module folder,
// made with its parents.
bool data_folder(int shell_folder, const std::u16string& module_dir, std::u16string& path) {
    if (!is_windows_6()) return false;
    WCHAR shell[VXLX_PATH_CHARS] = {};
    if (SHGetFolderPathW(nullptr, shell_folder, nullptr, 0, shell) != 0) return false;  // S_OK
    // For "C:\Apps\Host" the last name is "Host"; without a backslash the whole text counts. A
    // trailing backslash leaves an empty name, which is refused below because the result would be
    // the shell folder itself.
    const std::size_t slash = module_dir.rfind(u'\\');
    const std::u16string last =
        slash == std::u16string::npos ? module_dir : module_dir.substr(slash + 1);
    if (last.empty()) return false;
    path = std::u16string(shell, win32::text_length(shell, VXLX_PATH_CHARS)) + u"\\" + last;
    return create_directory_tree(path);
}

// A path with its terminator inside the request's 260 characters.
bool request_path(const WCHAR (&path)[VXLX_PATH_CHARS], std::u16string& out) {
    const std::size_t length = win32::text_length(path, VXLX_PATH_CHARS);
    if (length == 0 || length == VXLX_PATH_CHARS) return false;
    out.assign(path, length);
    return true;
}

// Closes the file on each way out of verify_module. CreateFileW reports failure as
// INVALID_HANDLE_VALUE rather than null, hence the test in the destructor. A copy would close the
// same handle twice.
struct OpenFile {
    HANDLE handle;
    ~OpenFile() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// Callback for the signature check, with the file handle as context. It seeks on each call, so
// ranges may be asked for in any order.
bool read_range(void* context, std::uint64_t offset, std::uint32_t length, void* buffer) {
    const HANDLE file = static_cast<HANDLE>(context);
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) return false;
    auto* bytes = static_cast<BYTE*>(buffer);
    // A read may deliver less than asked: if 6 of 10 bytes arrive, the next turn asks for 4 at
    // offset 6. Zero bytes mean the end of the file and fail the range, which also keeps the loop
    // from running forever.
    for (std::uint32_t done = 0; done < length;) {
        DWORD read = 0;
        if (!ReadFile(file, bytes + done, length - done, &read, nullptr) || read == 0)
            return false;
        done += read;
    }
    return true;
}

}  // namespace

// The data folder kinds have a side effect: they create the directory. An unknown kind leaves path
// as it was.
bool VXLX_environment::fill_folder(DWORD kind, std::u16string& path) {
    switch (kind) {
    case VXLX_FOLDER_MODULE:
        path = module_dir_;
        return !path.empty();
    case VXLX_FOLDER_TOKEN_LANGUAGE:
        path = VXLX_language_locator(module_dir_).folder();
        return true;
    case VXLX_FOLDER_COMMON_DATA:
    case VXLX_FOLDER_SHARED_DATA:
        return data_folder(CSIDL_COMMON_APPDATA, module_dir_, path);
    case VXLX_FOLDER_USER_DATA:
        return data_folder(CSIDL_APPDATA, module_dir_, path);
    default:
        return false;
    }
}

DWORD VXLX_environment::answer_folder_request(void* buffer, DWORD size) {
    if (!buffer || size != folder_request_size) return 0;
    auto* request = static_cast<VXLX_folder_request*>(buffer);
    std::u16string path;
    // A path of 260 or more characters is refused rather than cut, since one place is needed for
    // the terminator; the request then stays unchanged.
    if (!fill_folder(request->kind, path) || path.size() >= VXLX_PATH_CHARS) return 0;
    win32::copy_text(request->path, VXLX_PATH_CHARS, path);
    return 1;
}

// Under root a module that others could have changed is refused whatever
// the switch says, as the loader itself would refuse it.
DWORD VXLX_environment::answer_verify_request(void* buffer, DWORD size) {
    if (!buffer || size != verify_request_size) return 0;
    auto* request = static_cast<VXLX_verify_request*>(buffer);
    std::u16string path;
    if (!request_path(request->path, path)) {
        // An unusable path still counts as answered: the return value is 1 and the refusal is in
        // result.
        request->result = 0;
        return 1;
    }
    if (!module_owner_check(path)) {
        trace_w(VXLX_TRACE_LEVEL_MODULES, u"Module refused, not owned by root alone (%s)\n",
                path.c_str());
        request->result = 0;
        return 1;
    }
    request->result = verification_on_ ? verify_module(path.c_str()) : 1;
    return 1;
}

DWORD VXLX_environment::control(DWORD request, void* buffer, DWORD size, void* out,
                                DWORD* out_size) {
    switch (request) {
    case VXLX_CONTROL_GET_FOLDER:
        return answer_folder_request(buffer, size);
    case VXLX_CONTROL_VERIFY_MODULE:
        return answer_verify_request(buffer, size);
    case VXLX_CONTROL_SET_VERIFICATION:
        if (buffer && size == sizeof(DWORD)) {
            DWORD value = 0;
            // Copied because a void buffer promises no alignment for a DWORD. Any nonzero value
            // switches verification on.
            std::memcpy(&value, buffer, sizeof value);
            verification_on_ = value != 0;
        }
        return 0;
    case VXLX_CONTROL_GET_VERIFICATION:
        if (out && out_size && *out_size == sizeof(DWORD)) {
            const DWORD value = verification_on_ ? 1 : 0;
            std::memcpy(out, &value, sizeof value);
        }
        return 0;
    default:
        return 0;
    }
}

// A method of its own so that a derived class can replace the self-test.
bool VXLX_environment::run_signature_self_test() { return signature_self_test(); }

BOOL VXLX_environment::verify_module(const WCHAR* path) {
    if (!path) return FALSE;
    // Only a pass is remembered. After a failure the module is refused unread, and the next call
    // runs the self-test again.
    if (!self_test_passed_) {
        if (!run_signature_self_test()) return FALSE;
        self_test_passed_ = true;
    }
    const OpenFile file{CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) return FALSE;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.handle, &size) || size.QuadPart < 0) return FALSE;
    const bool pass = verify_module_signature(static_cast<std::uint64_t>(size.QuadPart),
                                              &read_range, file.handle);
    // Written only when the signature check ran, so a file that cannot be opened gives FALSE
    // without a trace line.
    trace_w(VXLX_TRACE_LEVEL_MODULES, u"Module verify (%s): %s\n", path, pass ? u"Pass" : u"Fail");
    return pass ? TRUE : FALSE;
}
