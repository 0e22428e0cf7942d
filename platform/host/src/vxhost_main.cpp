// vxhost: the host framework's part for tests and the demo. Lists the
// registered domain plug-ins, registers modules, and calls a domain
// object's Get or Set as the suite host would.
//
//   vxhost list
//   vxhost regsvr [-u] [--inproc | --proxy] PATH
//   vxhost get|set OBJECT COMMAND (--inproc | --proxy | --local)
//          [--in FILE | --empty] [--out FILE] [--reveal]
//
// Exit codes: 0 success, 2 the object answered with a host result code,
// 3 a failed HRESULT, 1 anything else (nothing is called then).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "com/activation.h"
#include "document_text.h"
#include "domain_call.h"
#include "machine/kernel_client.h"
#include "win32/errors.h"
#include "win32/format.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace {

// Runs one command from the command line and reports the outcome as text and an exit code. The
// main function picks the verb; regsvr and the calls then check their arguments completely, set
// the process's registry view, and only then start COM and load or create anything. That order
// matters, since the view decides which registrations are seen and a refusal must come before any
// plug-in code runs. Results go to standard output or a private file, complaints to standard
// error. Each step returns the process's exit code, which is passed straight up.
constexpr int exit_success = 0, exit_other = 1, exit_host_result = 2, exit_failed = 3;

using win32::utf16_to_utf8;

int usage() {
    std::fputs("usage: vxhost list\n"
               "       vxhost regsvr [-u] [--inproc|--proxy] PATH\n"
               "       vxhost get|set OBJECT COMMAND --inproc|--proxy|--local [--in FILE|--empty] "
               "[--out FILE] [--reveal]\n"
               "OBJECT: activator, policy, token, authentication\n",
               stderr);
    return exit_other;
}

// Returns the exit code as well as printing, so that a refusal is a single return statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "vxhost: %s\n", message.c_str());
    return exit_other;
}

// Gives the eight hex digits, plus a name if the table has one: S_OK becomes "0x00000000 S_OK",
// while 0x80FF0101 stays bare.
std::string hresult_text(HRESULT hr) {
    struct Name { HRESULT hr; const char* name; };
    static const Name names[] = {{S_OK, "S_OK"}, {S_FALSE, "S_FALSE"}, {E_FAIL, "E_FAIL"},
                                 {E_POINTER, "E_POINTER"}, {E_INVALIDARG, "E_INVALIDARG"},
                                 {E_NOINTERFACE, "E_NOINTERFACE"}, {E_ACCESSDENIED, "E_ACCESSDENIED"}};
    std::string text = win32::format_narrow("0x%08X", static_cast<unsigned>(hr));
    for (const Name& n : names)
        if (n.hr == hr) text += std::string(" ") + n.name;
    return text;
}

// Runs the body with COM initialised on this thread.
template <class Body>
int with_com(Body body) {
    // A failed initialisation must not be balanced by CoUninitialize, so this returns without
    // reaching it.
    if (FAILED(CoInitialize(nullptr))) return fail("COM could not be initialised");
    // The body's locals are destroyed when it returns, so objects and modules it holds are
    // released while COM is still up.
    const int code = body();
    CoUninitialize();
    return code;
}

// Only inproc uses the 32-bit view; proxy and local both use the native one. The setting holds for
// the whole process, so it comes before any lookup that relies on the default view.
void set_view(host::Reach reach) {
    win32::set_default_registry_view(reach == host::Reach::inproc ? win32::RegistryView::wow32
                                                                  : win32::RegistryView::native);
}

// Passes the view explicitly to each open, so the listing does not depend on the process default.
// The caption and the classes are independent: either may be missing without hiding the other.
void list_view(const char* label, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, host::dependency_key, 0, KEY_READ | view, &key) == ERROR_SUCCESS) {
        WCHAR caption[512] = {};
        // Leaves room for one character beyond what may be read, so the zeroed buffer always ends
        // the text.
        DWORD type = 0, size = sizeof caption - sizeof(WCHAR);
        if (RegQueryValueExW(key, u"ProductCaption", nullptr, &type, reinterpret_cast<BYTE*>(caption), &size) ==
                ERROR_SUCCESS && type == REG_SZ)
            std::printf("%s ProductCaption \"%s\"\n", label, utf16_to_utf8(caption).c_str());
        RegCloseKey(key);
    }
    const auto entries = host::krd_entries(view);
    // A missing key gets its own line, whereas a key without classes prints nothing.
    if (!entries) {
        std::printf("%s no KRD key\n", label);
        return;
    }
    for (const host::KrdEntry& entry : *entries)
        std::printf("%s %s %s\n", label, utf16_to_utf8(entry.name).c_str(), utf16_to_utf8(entry.path).c_str());
}

int list() {
    list_view("native", KEY_WOW64_64KEY);
    list_view("32-bit", KEY_WOW64_32KEY);
    return exit_success;
}

// Without a flag the module registers in the native view; if both flags are given, the later wins.
// A second path or an unknown option is refused before anything is loaded.
int regsvr(const std::vector<std::string>& args) {
    bool unregister = false;
    host::Reach reach = host::Reach::proxy;
    std::optional<std::string> path;
    for (const std::string& arg : args) {
        if (arg == "-u") unregister = true;
        else if (arg == "--inproc") reach = host::Reach::inproc;
        else if (arg == "--proxy") reach = host::Reach::proxy;
        else if (!path && !arg.starts_with("-")) path = arg;
        else return usage();
    }
    if (!path) return usage();
    set_view(reach);
    return with_com([&] {
        // The view is already set, so registry work the module does through this platform's
        // default lands in the chosen view.
        const HMODULE module = LoadLibraryW(win32::utf8_to_utf16(*path).c_str());
        if (!module) return fail(win32::format_narrow("cannot load %s: error %u", path->c_str(),
                                                      static_cast<unsigned>(GetLastError())));
        const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
        const auto entry = reinterpret_cast<DllRegisterServerFunction>(GetProcAddress(module, name));
        int code = exit_other;
        if (!entry) {
            fail(std::string(name) + " is not exported");
        } else {
            const HRESULT hr = entry();
            std::printf("%s %s\n", name, hresult_text(hr).c_str());
            // Any success code counts, S_FALSE included; the printed line still shows which one it
            // was.
            code = FAILED(hr) ? exit_failed : exit_success;
        }
        // Comes after the last use of `entry`, which points into this module.
        FreeLibrary(module);
        return code;
    });
}

// One parsed call. `reach` is optional because it has no default and its absence must be noticed;
// without `in` or `empty` the input VARIANT stays VT_EMPTY.
struct CallOptions {
    bool set = false;
    const host::DomainObject* object = nullptr;
    enGWANCommand command{};
    std::optional<host::Reach> reach;
    std::optional<std::string> in, out;
    bool empty = false, reveal = false;
};

// An empty file is a valid result, an empty string: inserting no characters marks only the `bytes`
// stream as failed, and that is not checked.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return bytes.str();
}

bool write_private_file(const std::string& path, const std::string& text) {
    // The file may hold revealed keys, so it is created for its owner alone, and a symbolic link
    // as the last path component is refused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;  // an existing file keeps no wider mode
    // A write may take only part of the text, so the loop continues from what was accepted. Empty
    // text skips the loop and leaves an empty file.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // Closing comes first in the condition so that it happens after a failed write too; an error
    // reported only at close also counts as failure.
    return ::close(fd) == 0 && ok;
}

// Prints just the out parameters that were written, so a missing line tells that the handler left
// that one alone.
int print_call(const host::CallResult& call, const CallOptions& options) {
    std::printf("HRESULT %s\n", hresult_text(call.hr).c_str());
    if (call.result_written) std::printf("plResult 0x%08X\n", static_cast<unsigned>(call.result));
    if (call.error_written) std::printf("pbstrError \"%s\"\n", utf16_to_utf8(call.error).c_str());
    if (call.output_written && call.output_type != VT_BSTR)
        std::printf("output of type %u\n", static_cast<unsigned>(call.output_type));
    if (call.output_written && call.output_type == VT_BSTR) {
        // Masking happens before the destination is chosen, so a file gets the same text as the
        // terminal would.
        const std::string document =
            utf16_to_utf8(options.reveal ? call.output : host::redact_document(call.output));
        if (options.out) {
            if (!write_private_file(*options.out, document)) return fail("cannot write " + *options.out);
        } else {
            std::printf("%s\n", document.c_str());
        }
    }
    // A failed HRESULT outranks a written result code: with both present the exit code is 3, not
    // 2.
    if (FAILED(call.hr)) return exit_failed;
    return call.result_written ? exit_host_result : exit_success;
}

// Gives nothing for any mistake, and the caller answers that with the usage text. Options may come
// in any order, and a repeated one replaces the earlier.
std::optional<CallOptions> parse_call(const std::vector<std::string>& args, bool set) {
    // The next lines read the object and command by position, so both must be there.
    if (args.size() < 2) return std::nullopt;
    CallOptions options;
    options.set = set;
    options.object = host::find_domain_object(args[0]);
    const auto command = host::find_command(args[1]);
    if (!options.object || !command || (set && !options.object->has_set)) return std::nullopt;
    options.command = *command;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // With --in or --out as the last argument there is no value to take, and the chain falls
        // through to the refusal.
        const bool has_value = i + 1 < args.size();
        if (arg == "--inproc") options.reach = host::Reach::inproc;
        else if (arg == "--proxy") options.reach = host::Reach::proxy;
        else if (arg == "--local") options.reach = host::Reach::local;
        else if (arg == "--empty") options.empty = true;
        else if (arg == "--reveal") options.reveal = true;
        else if (arg == "--in" && has_value) options.in = args[++i];
        else if (arg == "--out" && has_value) options.out = args[++i];
        else return std::nullopt;
    }
    // A file and an explicitly empty document contradict each other, so giving both is refused.
    if (!options.reach || (options.in && options.empty)) return std::nullopt;
    return options;
}

int call(const std::vector<std::string>& args, bool set) {
    const std::optional<CallOptions> options = parse_call(args, set);
    if (!options) return usage();
    std::u16string input;
    // The file is read and decoded before COM starts, so a bad document never reaches a plug-in.
    if (options->in) {
        const std::optional<std::string> bytes = read_file(*options->in);
        if (!bytes) return fail("cannot read " + *options->in);
        const std::optional<std::u16string> text = host::decode_document(*bytes);
        if (!text) return fail(*options->in + " is neither UTF-8 nor UTF-16 text");
        input = *text;
    }
    set_view(*options->reach);
    return with_com([&] {
        std::u16string why;
        const host::FoundObject found = host::find_krd_object(*options->object, *options->reach, why);
        if (!found)
            return fail((options->reach == host::Reach::local ? "the domain service's class does not answer "
                                                               : "no KRD class answers ") +
                        utf16_to_utf8(options->object->interface_name) +
                        (why.empty() ? "" : " (" + utf16_to_utf8(why) + ")"));
        VARIANT varInput;
        VariantInit(&varInput);
        // --empty, like an empty file, sends a BSTR of length zero; giving neither option sends
        // VT_EMPTY, which a handler can tell apart.
        if (options->in || options->empty) {
            varInput.vt = VT_BSTR;
            varInput.bstrVal = SysAllocStringLen(input.data(), static_cast<UINT>(input.size()));
            if (!varInput.bstrVal) return fail("out of memory");
        }
        const host::CallResult result =
            host::call_domain_object(*options->object, found.get(), options->set, options->command, varInput);
        // The call only borrows the input, so its string is freed here.
        VariantClear(&varInput);
        return print_call(result, *options);
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Also guarantees that argv[1] exists and that argv + 2 is not past the end of the arguments.
    if (argc < 2) return usage();
    // A plain user reads the registry of a running machine, and reaches its
    // devices and drives, only through the kernel host.
    machine::install_kernel_client();
    const std::string verb = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    // Extra arguments after list are not ignored; they fall through to the usage text.
    if (verb == "list" && args.empty()) return list();
    if (verb == "regsvr") return regsvr(args);
    if (verb == "get" || verb == "set") return call(args, verb == "set");
    return usage();
}
