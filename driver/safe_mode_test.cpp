// The Safe Mode lock-out: its settings as the service key gives them, and
// whole boots whose first disk start either stops on the lock-out screen or
// goes on, by Safe Mode, hand-over block and PreventSafeMode.

#include "safe_mode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine/algdrv_standin.h"
#include "machine/preboot_writer.h"
#include "machine/simdisk.h"
#include "pnp_test_helpers.h"
#include "support/driver_fixture.h"
#include "support/kernel_fixture.h"
#include "support/temp_machine.h"
#include "utils.h"
#include "win32/errors.h"
#include "win32/identity_test_hooks.h"
#include "win32/registry.h"

using namespace std::chrono_literals;

namespace {

// The driver's copy of this text sits in an unnamed namespace and can't be reached from here, so
// the two copies must be changed together.
constexpr char builtin_message[] =
    "*** Access to Safe Mode has been disabled ***\n\n"
    "Please contact your administrator if you require further assistance.\n"
    "Alternatively you can restart your computer and boot Windows normally.\n";

// This is the kernel spelling of the key that ServiceKey opens below HKEY_LOCAL_MACHINE. Both have
// to name the same key, or the driver would load without seeing the values a row has set.
constexpr char16_t service_path[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vaultrix";

// clear_settings walks this list, so a setting left out of it would carry over from one row to the
// next.
constexpr const char16_t* setting_names[] = {u"PreventSafeMode", u"PreventSafeModeMsg",
                                             u"PreventSafeModeBkCol", u"PreventSafeModeFgCol"};

// The driver's service key, made if need be.
class ServiceKey {
public:
    // EXPECT_EQ is used because gtest's fatal assertions can't return from a constructor.
    ServiceKey() {
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Vaultrix",
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    ~ServiceKey() { RegCloseKey(key_); }

    // The results are ignored because a value that was never set is the usual case here.
    void clear_settings() {
        for (const char16_t* name : setting_names) RegDeleteValueW(key_, name);
    }
    // REG_DWORD with four bytes is the one form that vxdrv_reg_read_dword accepts.
    void set_dword(const char16_t* name, DWORD value) {
        set(name, REG_DWORD, &value, sizeof value);
    }
    // The text as UTF-16 with its terminating NUL.
    void set_text(const char16_t* name, const std::u16string& text) {
        set(name, REG_SZ, text.c_str(), DWORD((text.size() + 1) * sizeof(char16_t)));
    }
    // Type and byte count are stored as given, so a row can write a wrong type, a text without its
    // NUL or a value too long for the query.
    void set(const char16_t* name, DWORD type, const void* data, DWORD bytes) {
        EXPECT_EQ(RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), bytes),
                  ERROR_SUCCESS);
    }

private:
    HKEY key_ = nullptr;
};

// Stops at the first NUL, so it relies on take_text having terminated the buffer.
std::string message() { return reinterpret_cast<const char*>(vxdrv_safe_mode.message); }

}  // namespace

// ---- settings ---------------------------------------------------------------------

class driver_pnp_safe_mode : public DriverFixture {
protected:
    // Reads the settings as the driver's start does, from the key as it is now.
    void read_settings() {
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, service_key);
        // This handle hides the fixture's ServiceKey of the same name until the function ends.
        HANDLE key = vxdrv_open_service_key(&path);
        ASSERT_NE(key, nullptr);
        // The call begins by restoring every default, so nothing of an earlier row's settings
        // survives into this one.
        vxdrv_read_safe_mode_settings(key);
        ZwClose(key);
    }
    ServiceKey key;
};

TEST_F(driver_pnp_safe_mode, SettingsKeepTheirDefaultsUnlessTheValueHasTheRightType) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since none of the lambdas captures anything.
        void (*set)(ServiceKey&);
        ULONG prevent, background, text_color;
        std::string message;
    } cases[] = {
        {"no values", [](ServiceKey&) {}, 0, 1, 15, builtin_message},
        {"all four",
         [](ServiceKey& k) {
             k.set_dword(u"PreventSafeMode", 1);
             k.set_text(u"PreventSafeModeMsg", u"Locked");
             k.set_dword(u"PreventSafeModeBkCol", 4);
             k.set_dword(u"PreventSafeModeFgCol", 2);
         },
         1, 4, 2, "Locked"},
        {"other types",
         [](ServiceKey& k) {
             // Text is not parsed as a number: the type check fails and prevent stays 0.
             k.set_text(u"PreventSafeMode", u"1");
             k.set_dword(u"PreventSafeModeMsg", 7);
             const UCHAR three[3] = {1, 2, 3};
             k.set(u"PreventSafeModeBkCol", REG_BINARY, three, sizeof three);
             // The digit and its NUL take 4 bytes, exactly the size of a DWORD, so only the type
             // check can turn this value down.
             k.set(u"PreventSafeModeFgCol", REG_EXPAND_SZ, u"2", 4);
         },
         0, 1, 15, builtin_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        key.clear_settings();
        c.set(key);
        read_settings();
        EXPECT_EQ(vxdrv_safe_mode.prevent, c.prevent);
        EXPECT_EQ(vxdrv_safe_mode.background_color, c.background);
        EXPECT_EQ(vxdrv_safe_mode.text_color, c.text_color);
        EXPECT_EQ(message(), c.message);
    }
    // The same count as the driver's static_assert, without the terminating NUL.
    EXPECT_EQ(std::strlen(builtin_message), 187u);
}

// The bar rows follow split_lines, which steps past each pair it replaces. In "a|||b" the first
// two bars become CR LF and the third, followed by b, stays; "||||" holds two pairs and gives two
// line breaks; in "a|b|" no bar has a second one next to it.
TEST_F(driver_pnp_safe_mode, TheMessageBecomesSingleByteLines) {
    // A value of 2036 bytes fills the 2048-byte query with its header.
    const std::u16string longest(1018, u'x');
    struct Case {
        const char* name;
        // A counted string, so that a row can carry a NUL in the middle: "one\0two" is stored with
        // all 7 characters and take_text stops after the third.
        std::u16string text;
        // For the longest text this decides whether the value fits. 1018 characters are 2036
        // bytes, which the query just holds; the NUL makes it 2038, the query no longer returns
        // STATUS_SUCCESS and the default message stays.
        bool terminated;  // written with its NUL
        // U+00E9 fits in one byte and is kept as 0xE9, while U+20AC is above 0xFF and becomes a
        // question mark.
        std::string shown;
    } cases[] = {
        {"two lines", u"First||Second", true, "First\r\nSecond"},
        {"three bars", u"a|||b", true, "a\r\n|b"},
        {"four bars", u"||||", true, "\r\n\r\n"},
        {"one bar", u"a|b|", true, "a|b|"},
        {"empty", u"", true, ""},
        {"wide characters", u"caf\u00e9 \u20ac", true, "caf\xe9 ?"},
        {"stops at a NUL", std::u16string(u"one\0two", 7), false, "one"},
        {"without a NUL", u"plain", false, "plain"},
        {"as long as the query holds", longest, false, std::string(1018, 'x')},
        {"longer than the query holds", longest, true, builtin_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        key.clear_settings();
        // The size counts bytes, two for each character. Counting one more character stays inside
        // the string, because c_str() ends with a NUL.
        const DWORD bytes = DWORD((c.text.size() + (c.terminated ? 1 : 0)) * sizeof(char16_t));
        key.set(u"PreventSafeModeMsg", REG_SZ, c.text.c_str(), bytes);
        read_settings();
        EXPECT_EQ(message(), c.shown);
    }
}

// Byte 0 and byte 127 are tried in turn, so a scan that started late or stopped early would fail.
TEST_F(driver_pnp_safe_mode, AnyNonZeroByteOfTheHandOverBlockCounts) {
    for (std::size_t at : {std::size_t{0}, std::size_t{127}}) {
        // The block is driver-wide, so the byte set by the previous pass has to be wiped before
        // the all-zero case is checked again.
        std::memset(vxdrv_globals.handover_block, 0, sizeof vxdrv_globals.handover_block);
        read_settings();
        EXPECT_EQ(vxdrv_safe_mode.handover_present, 0);
        vxdrv_globals.handover_block[at] = 0x40;
        read_settings();
        EXPECT_EQ(vxdrv_safe_mode.handover_present, 1);
    }
    // With a null key both readers return without a query, and what set_defaults wrote is left
    // standing.
    vxdrv_read_safe_mode_settings(nullptr);  // no service key: the defaults
    EXPECT_EQ(vxdrv_safe_mode.prevent, 0u);
    EXPECT_EQ(message(), builtin_message);
}

// ---- whole boots ------------------------------------------------------------------

class driver_pnp_lockout : public KernelFixture {
protected:
    // The rows fill this by position, so the order of the fields matters; message comes last so
    // that it can be left out.
    struct Boot {
        // The lock-out only compares this with 0, so 1 and 2 must behave alike.
        ULONG safe_mode;
        bool handover;   // the pre-boot hook handed over a block with one non-zero byte
        DWORD prevent;   // PreventSafeMode, none when ~0
        const char16_t* message = nullptr;  // PreventSafeModeMsg, none when null
    };

    void SetUp() override {
        KernelFixture::SetUp();
        ASSERT_EQ(machine::AlgBackend::open("builtin:test", cipher_), STATUS_SUCCESS);
    }
    // The thread calls go before the buses because each holds a reference to its bus. The cipher,
    // handed by reference to every boot's algorithm driver, goes last.
    void TearDown() override {
        KernelFixture::TearDown();
        calls_.clear();
        buses_.clear();
        cipher_.reset();
    }

    // Boots with the row's facts and starts disk 0 on a system thread.
    pnp_test::ThreadCall& boot_and_start_disk(const Boot& boot) {
        // The values have to be in place before load_driver, since the driver reads them once,
        // while it starts.
        key_.clear_settings();
        // 0 is a setting with a row of its own, so a missing value needs another mark.
        if (boot.prevent != ~DWORD(0)) key_.set_dword(u"PreventSafeMode", boot.prevent);
        if (boot.message) key_.set_text(u"PreventSafeModeMsg", boot.message);

        nt::BootRecord record;
        record.safe_boot_mode = boot.safe_mode;
        record.low_memory.resize(64 * 1024);
        if (boot.handover) {
            machine::preboot::HookValues values;
            values.handover_block.assign(128, 0);
            // One non-zero byte anywhere is enough for handover_block_present.
            values.handover_block[77] = 1;
            values.handover_length = 128;
            const auto hook = machine::preboot::build_record(values);
            EXPECT_TRUE(machine::preboot::write_low_memory_form(record.low_memory, 0, hook));
        }
        reboot(std::move(record));
        EXPECT_EQ(machine::install_alg_driver(kernel(), u"00", *cipher_), STATUS_SUCCESS);
        EXPECT_EQ(load_driver(u"Vaultrix", DriverEntry, service_path), STATUS_SUCCESS);
        // The fixture keeps the bus, because in a stopped boot the thread is still inside
        // attach_disk after this function has returned.
        auto& bus = *buses_.emplace_back(std::make_unique<machine::DiskBus>(kernel()));
        // The filter is added before the disk is attached, so that the driver is in place when the
        // disk starts.
        bus.add_upper_filter(kernel().driver(u"Vaultrix"));
        // The lock-out never returns, so on the test's own thread it would hang the test. The
        // captured reference stays good when buses_ grows, because only the pointers move and not
        // the bus.
        calls_.push_back(std::make_unique<pnp_test::ThreadCall>([&bus] {
            machine::DiskSpec spec;
            spec.backing = machine::make_memory_store(64 * 2048);
            return bus.attach_disk(std::move(spec));
        }));
        return *calls_.back();
    }

    // Room for one number is enough, as each boot attaches a single disk.
    bool disk_listed() {
        ULONG numbers[1] = {};
        return vxdrv_list_disks(numbers, 1) == 1;
    }

private:
    // Members are built in this order, so the machine and the identity are in place before key_
    // opens the service key.
    TempMachine machine_;
    win32::ScopedProcessIdentity root_{win32::Identity{0, 0, {}, 1}};
    ServiceKey key_;
    std::unique_ptr<machine::AlgBackend> cipher_;
    std::vector<std::unique_ptr<machine::DiskBus>> buses_;
    std::vector<std::unique_ptr<pnp_test::ThreadCall>> calls_;
};

// After the two stopping rows, each row takes away one of the three conditions and leaves the
// other two true, so a check dropped from the lock-out fails a row of its own.
TEST_F(driver_pnp_lockout, ASafeModeBootStopsAtTheFirstDiskStartOnlyWhenAllThreeHold) {
    allow_pool_leaks();  // a stopped boot keeps its start request for ever
    struct Case {
        const char* name;
        Boot boot;
        bool stops;
    } cases[] = {
        {"Safe Mode, block, PreventSafeMode 1", {1, true, 1}, true},
        {"network Safe Mode, any non-zero PreventSafeMode", {2, true, 0x100}, true},
        {"normal boot", {0, true, 1}, false},
        {"all-zero hand-over block", {1, false, 1}, false},
        {"PreventSafeMode 0", {1, true, 0}, false},
        {"PreventSafeMode missing", {1, true, ~DWORD(0)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pnp_test::ThreadCall& start = boot_and_start_disk(c.boot);
        if (c.stops) {
            // The text is the last thing the lock-out puts on the screen, so once it is there the
            // fill and the colours can be checked without a race.
            ASSERT_TRUE(pnp_test::eventually([&] { return !kernel().boot_screen().text.empty(); }));
            EXPECT_FALSE(start.finishes_within(300ms)) << "the start must never complete";
            EXPECT_FALSE(disk_listed());
            const nt::BootScreen screen = kernel().boot_screen();
            EXPECT_TRUE(screen.boot_driver_enabled);
            EXPECT_TRUE(screen.display_owned);
            EXPECT_EQ(screen.resets, 1);
            EXPECT_TRUE(screen.display_string_enabled);
            ASSERT_EQ(screen.fills.size(), 1u);
            const nt::BootScreen::Fill& fill = screen.fills[0];
            EXPECT_EQ(fill.left, 0u);
            EXPECT_EQ(fill.top, 0u);
            // The corners are inclusive: 639 and 479 cover a 640 by 480 screen.
            EXPECT_EQ(fill.right, 639u);
            EXPECT_EQ(fill.bottom, 479u);
            // No row sets a colour, so the defaults 1 and 15 are expected.
            EXPECT_EQ(fill.color, 1u);
            EXPECT_EQ(screen.text_color, 15u);
            EXPECT_EQ(screen.text, builtin_message);
        } else {
            ASSERT_TRUE(start.finishes_within(10s));
            EXPECT_EQ(start.status(), STATUS_SUCCESS);
            EXPECT_TRUE(disk_listed());
            EXPECT_TRUE(kernel().boot_screen().fills.empty());
        }
        // A stopped start loops in its delay for ever, so only halting the kernel ends its thread;
        // the count then shows that none runs on into the next row.
        kernel().halt();
        EXPECT_EQ(kernel().running_threads(), 0u);
    }
}

TEST_F(driver_pnp_lockout, TheScreenShowsTheMessageAsItsLines) {
    allow_pool_leaks();
    struct Case {
        const char* name;
        const char16_t* message;
        const char* text;
    } cases[] = {
        {"two lines", u"Safe Mode is locked||Call the help desk", "Safe Mode is locked\r\nCall the help desk"},
        {"empty", u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pnp_test::ThreadCall& start = boot_and_start_disk({1, true, 1, c.message});
        // Waits for the fill and not for the text, because the empty message never makes the text
        // non-empty. The 300 ms wait that follows also gives the text time to arrive before the
        // screen is read.
        ASSERT_TRUE(pnp_test::eventually([&] { return !kernel().boot_screen().fills.empty(); }));
        EXPECT_FALSE(start.finishes_within(300ms));
        const nt::BootScreen screen = kernel().boot_screen();
        EXPECT_EQ(screen.fills.size(), 1u);
        EXPECT_EQ(screen.text, c.text);
        kernel().halt();
        EXPECT_EQ(kernel().running_threads(), 0u);
    }
}
