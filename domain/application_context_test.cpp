// The application context: its trace lines, settings answer, refused
// prompts and displays, error texts, verification switch, client manager and
// lifetime.

#include "application_context.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <type_traits>

#include "context_test_fixture.h"
#include "serialised_handler.h"
#include "manager/client_manager.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/clock_test_hooks.h"
#include "win32/text.h"
#include "win32/threads_test_hooks.h"

// Both bind where the handlers take the operations.
static_assert(std::is_convertible_v<FakeClientManager*, vxlx::ClientManagerOps*>);
static_assert(std::is_convertible_v<VXLX_client_manager*, vxlx::ClientManagerOps*>);

namespace {

using namespace domain_test;

std::string prefix(const char* time, const char* thread) {
    return std::string(time) + " " + thread + " " + "    ";
}

// ---- trace

TEST_F(ContextTest, TraceLinesCarryTimeThreadAndIndentAndAreCutAt1023) {
    win32::ScopedTimeZone zone("UTC0");
    win32::FakeClock clock(SYSTEMTIME{2024, 3, 0, 5, 13, 4, 5, 678});
    win32::ScopedClock use_clock(clock);
    win32::ScopedThreadId thread(0xBEEF);
    VXTOK_host& host = VXLX_application_context::instance();
    clear_log();

    host.trace(0, "%s %d\n", "plain", 7);
    const std::string line = prefix("13:04:05.678", "0000BEEF");
    EXPECT_EQ(log(), line + "plain 7\n");

    clear_log();
    host.trace(0, "%s", std::string(2000, 'x').c_str());
    EXPECT_EQ(log(), line + std::string(1023 - line.size(), 'x'));

    // A line of the library's trace scopes reaches the context's log.
    clear_log();
    int sequence;
    {
        VXLX_trace_scope scope("Library::call");
        sequence = scope.sequence();
    }
    const std::string number = std::to_string(sequence);
    EXPECT_EQ(log(), line + "+ Library::call (" + number + ")\n" + line + "- Library::call (" +
                         number + ")\n");
}

TEST_F(UntracedContextTest, WithTracingOffNothingIsWrittenAndCallNumbersStillAdvance) {
    VXTOK_host& host = VXLX_application_context::instance();
    host.trace(0, "nothing\n");
    int first, second;
    { first = VXLX_trace_scope("Library::first").sequence(); }
    { second = VXLX_trace_scope("Library::second").sequence(); }
    EXPECT_EQ(second, first + 1);
    EXPECT_FALSE(std::filesystem::exists(install_.root() / log_name));
    // So nothing is made for the log either: a scope formats no message.
    EXPECT_FALSE(VXLX_trace_wanted(0));
}

// The program's trace log (as a service and as a local server alike) is the
// system's and the administrators' only; the in-process shell's keeps the
// default access. The program's own choice is checked by
// ProgramCopy.secrets_a_local_servers_trace_log_is_owner_only.
TEST_F(ContextTest, secrets_the_services_trace_log_is_owner_only) {
    const mode_t mask = umask(022);
    umask(mask);
    for (const bool program : {true, false}) {
        SCOPED_TRACE(program ? "the program" : "the in-process shell");
        release_application_context();
        set_module_instance(module_);
        clear_log();
        set_owner_only_trace_log(program);
        VXLX_application_context::instance().trace(0, "%s\n", "a line");
        set_owner_only_trace_log(false);
        struct stat status {};
        ASSERT_EQ(stat((install_.root() / log_name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, program ? 0600u : 0666u & ~mask);
    }
}

TEST_F(ContextTest, TheVersionBannerIsWrittenOnce) {
    VXLX_application_context::instance();
    VXLX_application_context::instance();
    const std::string text = log();
    const std::string banner = "KRD Version: 1.0.0.1\n";
    ASSERT_NE(text.find(banner), std::string::npos);
    EXPECT_EQ(text.find(banner), text.rfind(banner));
    EXPECT_NE(text.find("============================\n\n\n\n"), std::string::npos);
}

// ---- environment slots

TEST_F(ContextTest, TheBootMessageIsAnsweredWhenItFitsTheBuffer) {
    VXTOK_host& host = VXLX_application_context::instance();
    const DWORD length = std::char_traits<char16_t>::length(boot_message);
    std::vector<WCHAR> out(length + 1);
    EXPECT_EQ(host.get_setting_string(u"DISK", u"Boot.Message", u"", out.data(), length + 1),
              length);
    EXPECT_EQ(std::u16string(out.data()), boot_message);

    // One character short: the settings file answers.
    EXPECT_EQ(host.get_setting_string(u"disk", u"boot.message", u"", out.data(), length), 12u);
    EXPECT_EQ(std::u16string(out.data()), u"From the INI");
    EXPECT_EQ(host.get_setting_string(u"disk", u"other", u"dflt", out.data(), length), 4u);
    EXPECT_EQ(host.get_flags(), 0x10001u);
}

TEST_F(ContextTest, EveryPromptAndDisplayIsRefusedWithoutReachingTheLibrary) {
    VXTOK_host& host = VXLX_application_context::instance();
    WCHAR user[256] = {}, password[256] = {};
    INT polled = 0;
    const std::function<void()> slots[] = {
        [&] { host.password_prompt(u"", password, 0); },
        [&] { host.username_password_prompt(u"", user, password, 0); },
        [&] { host.username_prompt(u"", user, 0); },
        [&] { host.new_password_prompt(u"", password, 0); },
        [&] { host.token_insert_prompt(u"Card", u"Reader", 0, &polled); },
        [&] { host.display_password_expiry_warning(3); },
        [&] { host.wait_for_logon_timeout(1); },
        [&] { host.display_message_ex(1, 0); },
    };
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        SCOPED_TRACE(19 + i);
        std::uint32_t thrown = 0;
        try {
            slots[i]();
        } catch (const VXLX_error& e) {
            thrown = e.code();
        }
        EXPECT_EQ(thrown, VXLX_ERROR_NO_USER_INTERFACE);
    }
    host.display_error(0xE0010001);
    EXPECT_TRUE(ui_double::calls().empty());
}

TEST_F(ContextTest, ErrorTextsHandTheLibraryTheModuleFirst) {
    VXLX_application_context& context = VXLX_application_context::instance();
    ui_double::reset();
    ui_double::script("VXUI_get_error_description", {0, u"Karte gesperrt", {}});
    WCHAR text[64] = {};
    static_cast<VXLX_host&>(context).get_error_description(0xE0010001, text, 64);
    EXPECT_EQ(std::u16string(text), u"Karte gesperrt");
    char narrow[64] = {};
    static_cast<VXLX_host&>(context).get_error_description_a(0xE0010001, narrow, 64);

    const auto calls = ui_double::calls();
    ASSERT_EQ(calls.size(), 4u);
    const std::uint64_t module = reinterpret_cast<std::uintptr_t>(module_);
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(calls[i].function, "VXUI_set_gina_dispatch");
        EXPECT_EQ(calls[i].arguments,
                  (std::vector<ui_double::UiArgument>{std::uint64_t(0), std::uint64_t(0),
                                                      std::uint64_t(0), module}));
        EXPECT_EQ(calls[i + 1].function, "VXUI_get_error_description");
    }
}

TEST_F(ContextTest, ModuleVerificationIsOn) {
    VXLX_application_context& context = VXLX_application_context::instance();
    DWORD on = 0, size = sizeof on;
    context.control(VXLX_CONTROL_GET_VERIFICATION, nullptr, 0, &on, &size);
    EXPECT_EQ(on, 1u);

    // An unsigned module is refused; run as root, so is one root does not own.
    install_.write_file("Unsigned.dll", "not a signed module");
    const auto unsigned_module = install_.root() / "Unsigned.dll";
    if (geteuid() == 0) {
        ASSERT_EQ(chown(unsigned_module.c_str(), 1000, 1000), 0);
    }
    VXLX_verify_request request{};
    win32::copy_text(request.path, VXLX_PATH_CHARS, windows_path(unsigned_module));
    request.result = 1;
    EXPECT_EQ(context.control(VXLX_CONTROL_VERIFY_MODULE, &request, sizeof request, nullptr, nullptr),
              1u);
    EXPECT_EQ(request.result, 0u);
}

TEST_F(ContextTest, TheClientManagerIsTheLentOne) {
    VXLX_application_context::instance().client_manager().set_keyboard_layout_id(0x407);
    EXPECT_EQ(fake_.keyboard_layout_id, 0x407);
}

// ---- lifetime

TEST_F(ContextTest, ThreadsAskingAtOnceGetOneContext) {
    std::vector<VXLX_application_context*> seen(8);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < 8) std::this_thread::yield();
            seen[i] = &VXLX_application_context::instance();
        });
    }
    for (auto& t : threads) t.join();
    for (auto* context : seen) EXPECT_EQ(context, seen[0]);
}

TEST_F(ContextTest, AReleaseWhileAnotherThreadTracesDropsTheLaterLines) {
    VXLX_application_context::instance();
    std::atomic<bool> stop{false};
    std::atomic<int> scopes{0};
    std::thread tracer([&] {
        while (!stop) {
            VXLX_trace_scope scope("Lifetime::tracer");
            scope.print("%d", scopes.load());
            ++scopes;
        }
    });
    while (scopes < 50) std::this_thread::yield();
    release_application_context();
    const std::string released = log();
    const int at_release = scopes;
    while (scopes < at_release + 50) std::this_thread::yield();
    stop = true;
    tracer.join();
    EXPECT_NE(released.find("Lifetime::tracer"), std::string::npos);
    EXPECT_EQ(log(), released);
}

}  // namespace

namespace {

// A handler that tells how many of its kind live at once.
struct CountedHandler {
    static inline std::atomic<int> alive{0}, most{0};
    CountedHandler() {
        const int now = ++alive;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
    }
    ~CountedHandler() { --alive; }
};

}  // namespace

// Handlers of calls on several threads use the client manager one call at a
// time: the second waits until the first handler is gone, and a thread may
// make one while it already holds one.
TEST_F(ContextTest, SerialisedHandlersHoldTheClientManagerForTheirLife) {
    VXLX_application_context::instance();
    auto first = std::make_unique<VXLX_serialised<CountedHandler>>();
    EXPECT_NO_THROW(VXLX_serialised<CountedHandler>());  // the same thread again
    std::atomic<bool> made{false};
    std::thread second([&] {
        VXLX_serialised<CountedHandler> handler;
        made = true;
    });
    // The other thread cannot make its handler while this one lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(made);
    first.reset();
    second.join();
    EXPECT_TRUE(made);
    EXPECT_EQ(CountedHandler::most, 2) << "only the nested one on the same thread";
}
