// Scripted domain handlers over the machine's registry.

#include "scripted_handlers.h"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <stdexcept>

#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/text.h"
#include "win32/threads.h"

namespace domain_test {
namespace {

// Carries out domain handler operations by looking up what a test has scripted for them in the
// registry. The handler objects hold no state: their overrides pass an operation name to act,
// which logs the call, reads the value of that name and then answers, throws or does nothing. A
// script can therefore be changed between calls, from this process or another. This counter is the
// one piece of shared state in memory, and it covers a single process.
std::atomic<int> running{0};

HKEY open_script(REGSAM access) {
    HKEY key = nullptr;
    // Creates the key when it is missing, so reading or writing works straight after
    // clear_handler_script. A caller that gets a non-null key must close it.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, scripted_handlers_key, 0, nullptr, 0, access, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// Null when the value is absent.
std::optional<std::u16string> read_text(const char16_t* name) {
    const HKEY key = open_script(KEY_QUERY_VALUE);
    if (!key) return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<std::u16string> text;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        // The size is in bytes. One extra zero unit keeps the text terminated even if the value
        // was stored without a terminator: 12 bytes give a buffer of 7 units.
        text.emplace(size / sizeof(char16_t) + 1, u'\0');
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text->data()), &size);
        text->resize(win32::text_length(text->data(), text->size()));
    }
    RegCloseKey(key);
    return text;
}

void write_text(const char16_t* name, std::u16string_view text) {
    const HKEY key = open_script(KEY_SET_VALUE);
    if (!key) return;
    // A string_view need not end in a zero, but the stored value must, and its byte count includes
    // it: "whoami" is written as 14 bytes.
    const std::u16string copy(text);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(copy.c_str()),
                   static_cast<DWORD>((copy.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

// Runs one scripted operation; `output` null for operations without one.
void act(const char16_t* operation, const std::u16string* input, std::u16string* output) {
    const std::string entry = win32::utf16_to_utf8(operation) + " " +
                              std::to_string(input ? input->size() : 0) + "\n";
    // Logged before the action is looked up, so calls that go on to throw are recorded too. The
    // length counts UTF-16 units and is 0 for operations without input.
    write_text(u"calls", read_text(u"calls").value_or(u"") + win32::ansi_to_utf16(entry));

    const std::optional<std::u16string> found = read_text(operation);
    const std::u16string action = found.value_or(u"");
    if (!found) {
        if (output) *output = input ? *input : u"<" + std::u16string(operation) + u"/>";
    } else if (action.starts_with(u"text:")) {
        if (output) *output = action.substr(5);
    } else if (action.starts_with(u"code:")) {
        VXLX_throw(static_cast<std::uint32_t>(
            std::stoul(win32::utf16_to_utf8(action.substr(5)), nullptr, 16)));
    } else if (action == u"whoami") {
        // Each side checks once. If A enters and then B, B sees a previous count of 1 here, and A,
        // leaving first, sees 2 below, so both report the overlap. Only "whoami" calls are
        // counted.
        const bool overlapped = running.fetch_add(1) != 0;
        // Long enough for a second caller to arrive if calls were not one at a time.
        for (int i = 0; i < 2000; ++i) std::this_thread::yield();
        const bool still = running.fetch_sub(1) != 1;
        if (output) {
            *output = win32::ansi_to_utf16(
                "<whoami thread=\"" + std::to_string(GetCurrentThreadId()) + "\" pid=\"" +
                std::to_string(::getpid()) + "\" overlapped=\"" +
                ((overlapped || still) ? "1" : "0") + "\"/>");
        }
    } else {
        // Reached by any other text, including a misspelt action or an empty value.
        throw std::runtime_error("scripted failure");
    }
}

// The names given to act are the registry value names, so they must match those the tests script.
class Activator final : public VXLX_activator_handler {
public:
    void get_all_info(std::u16string& output) override { act(u"get_all_info", nullptr, &output); }
    void activate_domain(const std::u16string& input, std::u16string& output) override {
        act(u"activate_domain", &input, &output);
    }
    void set_user(const std::u16string& input) override { act(u"set_user", &input, nullptr); }
};

class PolicyManager final : public VXLX_policy_manager_handler {
public:
    void get_all_policies(std::u16string& output) override {
        act(u"get_all_policies", nullptr, &output);
    }
    void get_capabilities(std::u16string& output) override {
        act(u"get_capabilities", nullptr, &output);
    }
    void set_all_policies(const std::u16string& input) override {
        act(u"set_all_policies", &input, nullptr);
    }
};

class TokenConfigManager final : public VXLX_token_config_manager_handler {
public:
    void set_user_token_credentials(const std::u16string& input) override {
        act(u"set_user_token_credentials", &input, nullptr);
    }
};

class Authentication final : public VXLX_authentication_handler {
public:
    void get_auth_boot_status(std::u16string& output) override {
        act(u"get_auth_boot_status", nullptr, &output);
    }
};

}  // namespace

VXLX_domain_handlers scripted_handlers() {
    // A factory for each interface; every call makes a new object owned by the caller.
    return {
        [] { return std::make_unique<Activator>(); },
        [] { return std::make_unique<PolicyManager>(); },
        [] { return std::make_unique<TokenConfigManager>(); },
        [] { return std::make_unique<Authentication>(); },
    };
}

void script_handler(std::u16string_view operation, std::u16string_view action) {
    const std::u16string name(operation);
    // An empty action restores the default behaviour; an empty output has to be scripted as
    // "text:".
    if (!action.empty()) {
        write_text(name.c_str(), action);
        return;
    }
    if (const HKEY key = open_script(KEY_SET_VALUE)) {
        RegDeleteValueW(key, name.c_str());
        RegCloseKey(key);
    }
}

std::string handler_calls() {
    return win32::utf16_to_utf8(read_text(u"calls").value_or(u""));
}

void clear_handler_script() {
    // Removes the call log along with the actions, as both are values of this key.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, scripted_handlers_key);
}

}  // namespace domain_test
