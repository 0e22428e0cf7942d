// The recording double's exports: log, then answer from the script or with
// the double's own defaults.

#include "ui_recording_double.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace ui_double {
namespace {

// Every export goes through record, which under one mutex appends the call to a process-wide log
// and takes the oldest answer queued for that function name. The prompts do so by way of prompt,
// which copies the answer's texts into the caller's buffers and returns its result, or 2 when
// nothing is queued; the other exports apply their own default or drop the answer. Log and script
// outlive a single test, so a test calls reset first, then script, and reads calls after the
// exports have run.
constexpr DWORD prompt_buffer_chars = 256;

struct State {
    std::mutex mutex;
    std::vector<UiCall> log;
    // std::less<> lets find take a string_view without building a std::string. A queue that record
    // has emptied stays in the map, so a missing queue and an empty one both mean unscripted.
    std::map<std::string, std::deque<UiAnswer>, std::less<>> script;
};

// The instance is built on first use, so an export called while other statics are still being
// initialised finds it ready.
State& state() {
    static State instance;
    return instance;
}

UiArgument number(std::uint64_t value) { return value; }
UiArgument address(const void* pointer) { return std::uint64_t(reinterpret_cast<std::uintptr_t>(pointer)); }
// A std::u16string must not be built from null; monostate also keeps a null text apart from an
// empty one in the log.
UiArgument text(const WCHAR* value) {
    return value == nullptr ? UiArgument{} : UiArgument{std::u16string(value)};
}

// A prompt buffer need not be terminated on entry; read at most its size.
UiArgument buffer_text(const WCHAR* buffer) {
    if (buffer == nullptr) {
        return {};
    }
    // With no terminator found, end is the buffer's end and all 256 characters are taken. A
    // shorter buffer must therefore hold a terminator.
    const WCHAR* end = std::find(buffer, buffer + prompt_buffer_chars, u'\0');
    return std::u16string(buffer, end);
}

// Logs the call and takes its scripted answer, if any.
std::optional<UiAnswer> record(std::string_view function, std::vector<UiArgument> arguments) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Logged before the script is consulted, so unscripted calls appear in the log too.
    s.log.push_back({std::string(function), std::move(arguments)});
    auto queue = s.script.find(function);
    if (queue == s.script.end() || queue->second.empty()) {
        return std::nullopt;
    }
    // The answer is moved out first because pop_front destroys the element.
    UiAnswer answer = std::move(queue->second.front());
    queue->second.pop_front();
    return answer;
}

// The size counts characters including the terminator: size 5 with "Unknown error" copies min(13,
// 4) = 4 characters, "Unkn", and puts the terminator at index 4. An absent value leaves the buffer
// alone, while an empty one writes just the terminator.
void fill(WCHAR* buffer, DWORD size, const std::optional<std::u16string>& value) {
    if (buffer == nullptr || size == 0 || !value) {
        return;
    }
    const std::size_t length = std::min<std::size_t>(value->size(), size - 1);
    std::copy_n(value->data(), length, buffer);
    buffer[length] = u'\0';
}

// The callers build the arguments before this runs, so a logged user name is the text on entry and
// not the scripted one. The texts are written whatever the result is, even with a scripted cancel.
INT prompt(std::string_view function, std::vector<UiArgument> arguments, WCHAR* first,
           WCHAR* second) {
    const auto answer = record(function, std::move(arguments));
    if (!answer) {
        return 2;
    }
    fill(first, prompt_buffer_chars, answer->first_text);
    fill(second, prompt_buffer_chars, answer->second_text);
    return answer->result;
}

}  // namespace

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.log.clear();
    s.script.clear();
}

// The name is not checked against the exports: it must match the one they pass to record exactly,
// or the answer stays queued until reset.
void script(std::string_view function, UiAnswer answer) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto queue = s.script.find(function);
    if (queue == s.script.end()) {
        queue = s.script.emplace(std::string(function), std::deque<UiAnswer>{}).first;
    }
    queue->second.push_back(std::move(answer));
}

// Returns a copy made under the lock, so calls made later do not change what the test holds.
std::vector<UiCall> calls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.log;
}

}  // namespace ui_double

using namespace ui_double;

extern "C" {

void VXUI_set_gina_dispatch(HANDLE wlx_handle, const void* wlx_dispatch,
                            HINSTANCE resource_instance, HMODULE error_module) {
    record("VXUI_set_gina_dispatch", {address(wlx_handle), address(wlx_dispatch),
                                      address(resource_instance), address(error_module)});
}

void VXUI_display_error(DWORD code, const WCHAR* message, DWORD reserved, HWND parent) {
    record("VXUI_display_error", {number(code), text(message), number(reserved), address(parent)});
}

void VXUI_get_error_description(DWORD code, WCHAR* buffer, DWORD size) {
    const auto answer =
        record("VXUI_get_error_description", {number(code), address(buffer), number(size)});
    // The scripted answer is already used up here, even when nothing can be written. A size of 1
    // leaves the buffer untouched.
    if (buffer == nullptr || size < 2) {
        return;
    }
    // The default text applies just when no answer was queued; an answer without first_text leaves
    // the buffer as it was.
    fill(buffer, size, answer ? answer->first_text : std::u16string(u"Unknown error"));
}

INT VXUI_password_prompt(DWORD reserved, const WCHAR* message, WCHAR* password, DWORD flags,
                         HWND parent) {
    return prompt("VXUI_password_prompt",
                  {number(reserved), text(message), address(password), number(flags), address(parent)},
                  password, nullptr);
}

INT VXUI_username_password_prompt(DWORD reserved, const WCHAR* message, WCHAR* user_name,
                                  WCHAR* password, DWORD flags, HWND parent) {
    return prompt("VXUI_username_password_prompt",
                  {number(reserved), text(message), buffer_text(user_name), address(password), number(flags),
                   address(parent)},
                  user_name, password);
}

INT VXUI_username_prompt(DWORD reserved, const WCHAR* message, WCHAR* user_name, DWORD flags,
                         HWND parent) {
    return prompt("VXUI_username_prompt",
                  {number(reserved), text(message), buffer_text(user_name), number(flags), address(parent)},
                  user_name, nullptr);
}

INT VXUI_new_password_prompt(DWORD reserved, WCHAR* password, DWORD flags, HWND parent) {
    return prompt("VXUI_new_password_prompt",
                  {number(reserved), address(password), number(flags), address(parent)}, password,
                  nullptr);
}

INT VXUI_token_insert_prompt(const WCHAR* token_name, const WCHAR* reader_name, DWORD reserved,
                             INT* polled, HWND parent) {
    // No buffers are handed on, so of a scripted answer only the result has an effect.
    return prompt("VXUI_token_insert_prompt",
                  {text(token_name), text(reader_name), number(reserved), address(polled),
                   address(parent)},
                  nullptr, nullptr);
}

void VXUI_display_password_expiry_warning(DWORD days, HWND parent) {
    record("VXUI_display_password_expiry_warning", {number(days), address(parent)});
}

INT VXUI_wait_for_logon_timeout(DWORD minutes, HWND parent) {
    const auto answer = record("VXUI_wait_for_logon_timeout", {number(minutes), address(parent)});
    return answer ? answer->result : 1;
}

INT VXUI_display_message_ex(HWND parent, DWORD code, DWORD reserved) {
    const auto answer =
        record("VXUI_display_message_ex", {address(parent), number(code), number(reserved)});
    // An answer scripted without a result gives 2 here, the default of UiAnswer, and not 0.
    return answer ? answer->result : 0;
}

}  // extern "C"
