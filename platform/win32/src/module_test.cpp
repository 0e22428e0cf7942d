// Loading modules by Windows names: lookup ignoring case, exports, reference
// counts, the errors of missing and foreign files, and the root-only check
// of who could have changed the module.

#include "win32/module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/security.h"
#include "win32/text.h"

namespace {

class Modules : public ::testing::Test {
protected:
    // Routes C:\Program Files\Vx to the machine's install folder; no other drive or folder is
    // routed, which the D: case in Errors relies on.
    Modules() : m_("[folders]\nC:\\Program Files\\Vx = install\n") {
        // Modes are set explicitly after each creation because the umask would otherwise decide
        // them, and as root the loader refuses a module whose file or folder others may write.
        std::filesystem::create_directories(m_.path("install/VxAlgs"));
        ::chmod(m_.path("install").c_str(), 0755);
        ::chmod(m_.path("install/VxAlgs").c_str(), 0755);
        std::filesystem::copy_file(VXTEST_MODULE_PATH, m_.path("install/VxAlgs/VXTEST.DLL"));
        ::chmod(m_.path("install/VxAlgs/VXTEST.DLL").c_str(), 0755);
    }
    TempMachine m_;
};

using Answer = int (*)();

TEST_F(Modules, LoadByAnotherCaseBindAndCount) {
    // Every part of this path differs in case from the names on disk and in the route, so a plain
    // open would not find the file.
    const HMODULE first = LoadLibraryExW(u"c:\\PROGRAM FILES\\vx\\vxalgs\\vxtest.dll", nullptr,
                                         LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(first, nullptr) << GetLastError();
    const auto answer = reinterpret_cast<Answer>(GetProcAddress(first, "vxtest_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(first, "VXTEST_answer"), nullptr);  // exports match exactly
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    // Loading the same file again gives the same handle and adds a second reference, which must be
    // given back separately.
    const HMODULE again = LoadLibraryW(u"C:\\Program Files\\Vx\\VxAlgs\\VXTEST.DLL");
    EXPECT_EQ(again, first);
    EXPECT_EQ(GetModuleHandleW(u"vxtest.dll"), first);
    WCHAR name[MAX_PATH];
    // The length leaves out the terminator: 3 for the drive, 13 + 1, 2 + 1, 6 + 1 and 10 for the
    // file name make 37. The spelling is that of the route and the disk, not the one passed to the
    // first load.
    EXPECT_EQ(GetModuleFileNameW(first, name, MAX_PATH), 37u);
    EXPECT_EQ(win32::utf16_to_utf8(name), "C:\\Program Files\\Vx\\VxAlgs\\VXTEST.DLL");
    WCHAR small[8];
    // A name that does not fit is cut to 7 characters plus a terminator, and the return value is
    // then the buffer size, 8, not the number of characters copied.
    EXPECT_EQ(GetModuleFileNameW(first, small, 8), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(win32::utf16_to_utf8(small), "C:\\Prog");

    // Two references: the module stays until the second FreeLibrary.
    const auto count = reinterpret_cast<Answer>(GetProcAddress(first, "vxtest_count_load"));
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(FreeLibrary(first));
    // The name is given without its extension, and the lookup still finds VXTEST.DLL.
    // GetModuleHandleW takes no reference, so the count stays at one.
    EXPECT_EQ(GetModuleHandleW(u"VXTEST"), first);
    // Going on from 1 to 2 shows the module's own data survived the first FreeLibrary; a reloaded
    // copy would start over.
    EXPECT_EQ(count(), 2);
    // This drops the last reference. The function pointers taken from the module must not be
    // called after it.
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_EQ(GetModuleHandleW(u"VXTEST.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(FreeLibrary(first));
}

TEST_F(Modules, Errors) {
    // The file exists and starts with the letters of a Windows executable, so the load gets past
    // the lookup and fails on the format. That separates ERROR_BAD_EXE_FORMAT from the code for a
    // missing file.
    std::ofstream(m_.path("install/VxAlgs/TEXT.DLL")) << "MZ not an ELF file";
    ::chmod(m_.path("install/VxAlgs/TEXT.DLL").c_str(), 0644);
    struct Case { const char* name; const char16_t* path; DWORD error; };
    const Case cases[] = {
        {"missing file", u"C:\\Program Files\\Vx\\VxAlgs\\NONE.DLL", ERROR_MOD_NOT_FOUND},
        {"not ELF", u"C:\\Program Files\\Vx\\VxAlgs\\text.dll", ERROR_BAD_EXE_FORMAT},
        {"unrouted drive", u"D:\\x.dll", ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadLibraryW(c.path), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(Modules, RootRefusesModulesOthersCouldChange) {
    // Changing a file's owner, as one case below does, needs root as well.
    if (::geteuid() != 0) GTEST_SKIP() << "the check applies to root only";
    const std::string file = m_.path("install/VxAlgs/VXTEST.DLL").string();
    const std::string folder = m_.path("install/VxAlgs").string();
    // Each case spoils one thing and then restores it, so a refusal can only come from that case's
    // change.
    struct Case {
        const char* name;
        std::function<void()> change, undo;
    };
    // Mode 0757 adds write for others and 0775 write for the group. The owner case leaves the mode
    // at 0755, so ownership alone must cause the refusal.
    const Case cases[] = {
        {"world-writable file", [&] { ::chmod(file.c_str(), 0757); },
         [&] { ::chmod(file.c_str(), 0755); }},
        {"group-writable file", [&] { ::chmod(file.c_str(), 0775); },
         [&] { ::chmod(file.c_str(), 0755); }},
        {"file owned by someone else", [&] { (void)!::chown(file.c_str(), 1000, 0); },
         [&] { (void)!::chown(file.c_str(), 0, 0); }},
        {"world-writable folder", [&] { ::chmod(folder.c_str(), 0777); },
         [&] { ::chmod(folder.c_str(), 0755); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(LoadLibraryW(u"C:\\Program Files\\Vx\\VxAlgs\\VXTEST.DLL"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        c.undo();
    }
    // A link in a safe folder to a module in an unsafe one is judged by the target.
    std::filesystem::create_directories(m_.path("open"));
    ::chmod(m_.path("open").c_str(), 0777);
    // The target file itself has mode 0755, which leaves its 0777 folder as the only ground for
    // refusal.
    std::filesystem::copy_file(file, m_.path("open/REAL.DLL"));
    ::chmod(m_.path("open/REAL.DLL").c_str(), 0755);
    std::filesystem::create_symlink(m_.path("open/REAL.DLL"), m_.path("install/VxAlgs/LINK.DLL"));
    EXPECT_EQ(LoadLibraryW(u"C:\\Program Files\\Vx\\VxAlgs\\LINK.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Only the folder that holds the module counts, not its ancestors.
    ::chmod(m_.path("install").c_str(), 0777);
    // Success here also shows that the undo steps above left the file and its folder acceptable
    // again.
    const HMODULE ok = LoadLibraryW(u"C:\\Program Files\\Vx\\VxAlgs\\VXTEST.DLL");
    EXPECT_NE(ok, nullptr);
    FreeLibrary(ok);
}

TEST_F(Modules, DependenciesComeFromTheModulesOwnFolder) {
    const auto folder = m_.path("install/VxAlgs");
    std::filesystem::copy_file(VXTEST_USER_PATH, folder / "VXUSER.DLL");
    ::chmod((folder / "VXUSER.DLL").c_str(), 0755);
    // VXUSER.DLL is present, yet the error is the one for a missing module, because a dependency
    // that cannot be found fails the whole load.
    EXPECT_EQ(LoadLibraryExW(u"C:\\Program Files\\Vx\\VxAlgs\\VXUSER.DLL", nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);  // the dependency is not beside it yet

    std::filesystem::copy_file(VXTEST_DEPENDENCY_PATH, folder / VXTEST_DEPENDENCY_NAME);
    // The same call now succeeds, so the earlier failure must not be remembered.
    const HMODULE user = LoadLibraryExW(u"C:\\Program Files\\Vx\\VxAlgs\\VXUSER.DLL", nullptr,
                                        LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(user, nullptr) << GetLastError();
    EXPECT_EQ(reinterpret_cast<Answer>(GetProcAddress(user, "vxtest_user_value"))(), 42);
    FreeLibrary(user);
}

TEST(ProgramModule, NamedInWindowsForm) {
    WCHAR name[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, name, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::string path = win32::utf16_to_utf8(name);
    // The expected ending is 11 characters long, the backslash plus the 10 of win32_test.
    EXPECT_EQ(path.substr(path.size() - 11), "\\win32_test");
    EXPECT_EQ(path.find('/'), std::string::npos);
}

extern "C" int vxtest_linked_value(void);

TEST(LoadTimeModule, FoundByAddressNamedAndNeverUnloaded) {
    HMODULE program = nullptr;
    static const char in_program = 0;
    // With the FROM_ADDRESS flag the name parameter carries an address inside the module, hence
    // the cast of a pointer that is no string.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&in_program), &program));
    EXPECT_EQ(program, GetModuleHandleW(nullptr));

    const auto address = reinterpret_cast<LPCWSTR>(&vxtest_linked_value);
    HMODULE linked = nullptr;
    // UNCHANGED_REFCOUNT looks the module up without taking a reference, so nothing is owed for
    // this handle.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   address, &linked))
        << GetLastError();
    ASSERT_NE(linked, nullptr);
    ASSERT_NE(linked, program);
    WCHAR name[MAX_PATH];
    const DWORD n = GetModuleFileNameW(linked, name, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::string path = win32::utf16_to_utf8(name);
    EXPECT_EQ(path.substr(path.rfind('\\') + 1), VXTEST_LINKED_NAME);
    EXPECT_EQ(GetModuleHandleW(win32::utf8_to_utf16(VXTEST_LINKED_NAME).c_str()), linked);

    // Counted references come and go; the load-time link itself stays.
    HMODULE counted = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &counted));
    EXPECT_EQ(counted, linked);
    EXPECT_TRUE(FreeLibrary(counted));
    // No counted reference is left to give back here, yet the call reports success and the library
    // stays mapped, as the next call into it shows.
    EXPECT_TRUE(FreeLibrary(linked));
    EXPECT_EQ(vxtest_linked_value(), 11);
    HMODULE again = nullptr;
    EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   address, &again));
    EXPECT_EQ(again, linked);
}

TEST(NtdllPseudoModule, ServesRegisteredExportsOnly) {
    const HMODULE ntdll = GetModuleHandleW(u"NTDLL.DLL");
    ASSERT_NE(ntdll, nullptr);
    EXPECT_EQ(LoadLibraryW(u"ntdll.dll"), ntdll);
    EXPECT_EQ(GetProcAddress(ntdll, "NtFsControlFile"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // The plus sign turns the captureless lambda into a plain function pointer. It is only
    // compared, not called.
    const FARPROC served = reinterpret_cast<FARPROC>(+[] { return 7; });
    win32::register_ntdll_export("NtFsControlFile", served);
    EXPECT_EQ(GetProcAddress(ntdll, "NtFsControlFile"), served);
    // Registering null withdraws the export, which also keeps the entry from outliving this test.
    win32::register_ntdll_export("NtFsControlFile", nullptr);
    EXPECT_EQ(GetProcAddress(ntdll, "NtFsControlFile"), nullptr);
}

// Found at run time as the system's code finds it.
using EnumProcessModulesCall = BOOL (*)(HANDLE, HMODULE*, DWORD, LPDWORD);
using GetModuleFileNameExCall = DWORD (*)(HANDLE, HMODULE, LPWSTR, DWORD);

using PsapiPseudoModule = Modules;

TEST_F(PsapiPseudoModule, ListsTheProgramFirstThenEveryMappedModule) {
    const HMODULE psapi = LoadLibraryW(u"PSAPI");
    ASSERT_NE(psapi, nullptr);
    const auto enumerate =
        reinterpret_cast<EnumProcessModulesCall>(GetProcAddress(psapi, "EnumProcessModules"));
    const auto file_name =
        reinterpret_cast<GetModuleFileNameExCall>(GetProcAddress(psapi, "GetModuleFileNameExW"));
    ASSERT_NE(enumerate, nullptr);
    ASSERT_NE(file_name, nullptr);
    const HMODULE loaded = LoadLibraryW(u"C:\\Program Files\\Vx\\VxAlgs\\VXTEST.DLL");
    ASSERT_NE(loaded, nullptr) << GetLastError();
    const HANDLE self = GetCurrentProcess();

    HMODULE one = nullptr;
    DWORD needed = 0;
    // A buffer for one handle is enough for success: the first handle is stored and `needed`
    // reports the bytes the full list takes.
    ASSERT_TRUE(enumerate(self, &one, sizeof one, &needed));
    EXPECT_EQ(one, GetModuleHandleW(nullptr));
    // More than two means at least three: the program, the module just loaded and the library
    // linked at load time.
    ASSERT_GT(needed, 2 * sizeof(HMODULE));
    EXPECT_EQ(needed % sizeof(HMODULE), 0u);

    std::vector<HMODULE> handles(needed / sizeof(HMODULE));
    DWORD again = 0;
    // Nothing is loaded or freed between the two calls, so the size from the first still fits
    // exactly.
    ASSERT_TRUE(enumerate(self, handles.data(), needed, &again));
    EXPECT_EQ(again, needed);
    std::vector<std::string> paths;
    for (const HMODULE handle : handles) {
        WCHAR path[MAX_PATH];
        const DWORD n = file_name(self, handle, path, MAX_PATH);
        ASSERT_GT(n, 0u);
        paths.push_back(win32::utf16_to_utf8(std::u16string_view(path, n)));
        EXPECT_EQ(paths.back().find('/'), std::string::npos) << paths.back();
    }
    EXPECT_TRUE(paths.front().ends_with("\\win32_test")) << paths.front();
    const auto listed = [&](const std::string& path) {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    EXPECT_TRUE(listed("C:\\Program Files\\Vx\\VxAlgs\\VXTEST.DLL"));
    EXPECT_TRUE(std::find(handles.begin(), handles.end(), loaded) != handles.end());
    // Only the file name is compared, since the folder this library was built in is not known
    // here.
    EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [](const std::string& path) {
        return path.ends_with(std::string("\\") + VXTEST_LINKED_NAME);
    })) << "a library linked at load time";

    WCHAR small[8];
    // On truncation this call returns the 7 characters copied, unlike GetModuleFileNameW, which
    // returns the buffer size of 8 for the same name.
    EXPECT_EQ(file_name(self, loaded, small, 8), 7u);
    EXPECT_EQ(win32::utf16_to_utf8(small), "C:\\Prog");
    // An arbitrary value that is not this process's handle; both calls must refuse it, as only the
    // calling process can be listed.
    const auto other = reinterpret_cast<HANDLE>(std::intptr_t{1234});
    EXPECT_FALSE(enumerate(other, handles.data(), needed, &again));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(file_name(other, loaded, small, 8), 0u);
    // The byte count is required even when the buffer is large enough for the whole list.
    EXPECT_FALSE(enumerate(self, handles.data(), needed, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(FreeLibrary(loaded));
    EXPECT_TRUE(FreeLibrary(psapi));
}

}  // namespace
