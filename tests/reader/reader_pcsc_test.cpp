// The installed PC/SC reader module as the library uses it: a copy of
// <build>/install/VxReaders/VxReaderPcSc.DLL in an installation folder,
// loaded by the reader manager, over a private pcscd whose vpcd readers
// carry the Java Card model. Each case starts its own daemon.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>

#include "env/reader_manager.h"
#include "support/card/java_card_model.h"
#include "support/card/pcscd_fixture.h"
#include "support/card/vpcd_transport.h"
#include "support/fake_installation.h"
#include "support/host_double.h"
#include "support/secret_residue.h"
#include "support/recording_event_sink.h"
#include "vxlx/error.h"
#include "vxlx/secure.h"
#include "win32/text.h"

namespace {

using namespace std::chrono_literals;

// Exercises the built module twice: once loaded by hand to look at its exports, then as the reader
// manager loads it from a fake installation. In the second form the fixture copies the module in
// and has the manager load it, and the cases open a reader by its vpcd slot. A VpcdTransport that
// connects or disconnects plays the insertion or removal of a card, while the case reads status
// and answers from the reader or reports from a sink. The copy must be in place before the manager
// loads its modules, and a reader must be closed before the manager goes.
const std::filesystem::path installed_module =
    std::filesystem::path(VX_PRODUCT_INSTALL_DIR) / "VxReaders" / "VxReaderPcSc.DLL";

// Needs no daemon: the module's exports and its nothing-to-do delete.
TEST(ReaderPcscModule, OnlyTheTwoEntryPointsLeaveIt) {
    // RTLD_NOW makes an unresolved symbol fail here, with its name in dlerror, instead of at the
    // first call; RTLD_LOCAL keeps the module's symbols out of the lookups of libraries loaded
    // later.
    void* module = ::dlopen(installed_module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    const auto destroy = reinterpret_cast<VXRDR_delete_fn>(::dlsym(module, "VXRDR_delete"));
    ASSERT_NE(destroy, nullptr);
    EXPECT_NE(::dlsym(module, "VXRDR_new"), nullptr);
    // Mangled names of three C++ functions. dlsym on a handle searches the library's dependencies
    // too, so null also means that none of those exports the name.
    for (const char* inner : {"_Z18check_scard_resultj", "_Z10VXLX_throwj", "_Z19VXLX_pcsc_lite_apiv"}) {
        SCOPED_TRACE(inner);
        EXPECT_EQ(::dlsym(module, inner), nullptr);
    }
    // Deleting null must simply return. The call comes before dlclose because the function pointer
    // is no longer valid once the module is unmapped.
    destroy(nullptr);
    ::dlclose(module);
}

class ReaderPcscVpcd : public PcscdFixture {
protected:
    void SetUp() override {
        PcscdFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be asked for here; otherwise the set-up would go on without a usable daemon.
        if (IsSkipped() || HasFatalFailure()) return;
        const std::filesystem::path target = installation_.root() / "VxReaders" / "VxReaderPcSc.DLL";
        // copy_file does not create missing parent directories, and it throws if the target
        // already exists.
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(installed_module, target);
        manager_ = std::make_unique<VXLX_reader_manager>(static_cast<VXRDR_host*>(&host_));
        manager_->load_reader_modules();
    }

    void TearDown() override {
        // Also runs after a SetUp that stopped early, when the pointer is still null and reset
        // does nothing.
        manager_.reset();  // closes what a case left open, then unloads
        PcscdFixture::TearDown();
    }

    // The listed entry of vpcd's reader `slot`, opened through the manager.
    VXRDR_reader* open(std::size_t slot) {
        // Not initialised, so only the first `count` entries may be read.
        VXRDR_reader_entry entries[VXLX_READER_MODULE_MAX];
        const DWORD count = manager_->enumerate_readers(VXRDR_CLASS_PCSC, entries, VXLX_READER_MODULE_MAX);
        for (DWORD i = 0; i < count; ++i) {
            if (std::string(entries[i].name) == reader_name(slot)) return manager_->open_reader(&entries[i]);
        }
        // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The
        // case goes on after it, so callers assert that the result is not null.
        ADD_FAILURE() << reader_name(slot) << " is not listed";
        return nullptr;
    }

    // The order of these three members matters: host_ is built from installation_.root(), and
    // manager_, which is given host_, is destroyed first because it comes last.
    FakeInstallation installation_;
    HostDouble host_{win32::utf8_to_utf16(installation_.root().string())};
    std::unique_ptr<VXLX_reader_manager> manager_;
};

TEST_F(ReaderPcscVpcd, ListsTheReadersAndCarriesACardThroughItsLife) {
    VXRDR_reader_entry entries[4] = {};
    // There is room for four entries, so a result of 2 is the real number of readers and not a
    // list cut at the array's end.
    ASSERT_EQ(manager_->enumerate_readers(VXRDR_CLASS_PCSC, entries, 4), 2u);
    for (std::size_t slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(entries[slot].reader_class, VXRDR_CLASS_PCSC);
        EXPECT_STREQ(entries[slot].name, reader_name(slot));
    }
    EXPECT_EQ(std::u16string(manager_->get_reader_driver(0)->get_description()),
              u"Generic PC/SC smart card readers");

    VXRDR_reader* reader = open(0);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(std::u16string(reader->get_display_name()), u"Virtual PCD 00 00 (PC/SC)");
    EXPECT_EQ(reader->is_reader_present(), 1);
    EXPECT_EQ(reader->get_card_status(nullptr), 0) << "no card yet";
    const std::uint32_t bad_protocol = 4;
    // The error is thrown inside the module and must arrive in the library as the same code, so
    // this also checks that exceptions cross the border between the two.
    EXPECT_EQ(VXLX_run_boundary([&] { reader->set_option(1, &bad_protocol, 4); }), 0xE0070007u)
        << "the module's code, caught by the library";

    RecordingEventSink sink;
    // The 42 is the caller's context value and has to come back unchanged in the report.
    reader->set_event_sink(3, &sink, 42);
    JavaCardModel card;
    VpcdTransport transport(card);
    ASSERT_TRUE(transport.connect(vpcd_port(0)));
    // The report arrives asynchronously, so the case waits for it before it looks at element 0.
    ASSERT_TRUE(sink.wait_for(1)) << "no insertion reported";
    EXPECT_EQ(sink.reports().at(0).bits, VXLX_CARD_INSERTED);
    EXPECT_EQ(sink.reports().at(0).context, 42u);
    EXPECT_EQ(sink.reports().at(0).name, reader_name(0));

    WCHAR atr_text[256] = {};
    EXPECT_EQ(reader->get_card_status(atr_text), 1);
    // Two hex digits for each ATR byte: 3B 02 14 50 becomes eight characters.
    EXPECT_EQ(std::u16string(atr_text), u"3b021450");

    EXPECT_EQ(reader->begin_transaction(), 1);
    const Bytes& select = java_card_apdu::select_pin_applet;
    // Room for the longest short answer, 256 data bytes and the two status bytes.
    BYTE answer[258];
    const DWORD length = reader->transmit(select.data(), static_cast<WORD>(select.size()), answer,
                                          sizeof answer);
    // Only a status word comes back: 61 0D says that 13 more bytes can be fetched with GET
    // RESPONSE. The module must hand this to the caller and not fetch them itself.
    EXPECT_EQ(Bytes(answer, answer + length), (Bytes{0x61, 0x0D}));
    reader->end_transaction();

    BYTE atr[256];
    const DWORD atr_length = reader->warm_reset(atr);
    EXPECT_EQ(Bytes(atr, atr + atr_length), card.atr());

    transport.disconnect();
    // The argument is the total number of reports, so 2 means the insertion and one more.
    ASSERT_TRUE(sink.wait_for(2)) << "no removal reported";
    EXPECT_EQ(sink.bits(), (std::vector<DWORD>{VXLX_CARD_INSERTED, VXLX_CARD_REMOVED}));
    EXPECT_EQ(reader->get_card_status(nullptr), 0);
    // Closed here and not left to TearDown, because the sink is a local and is gone once the test
    // body ends.
    manager_->close_reader(reader);
}

TEST_F(ReaderPcscVpcd, ClosingWithTheMonitorWaitingReturnsAtOnce) {
    VXRDR_reader* reader = open(1);
    ASSERT_NE(reader, nullptr);
    RecordingEventSink sink;
    reader->set_event_sink(3, &sink, 1);
    JavaCardModel card;
    VpcdTransport transport(card);
    ASSERT_TRUE(transport.connect(vpcd_port(1)));
    ASSERT_TRUE(sink.wait_for(1));  // the monitor goes back to its wait

    // Closing on another thread lets a close that is stuck behind the monitor show up as a failed
    // expectation after five seconds.
    auto closed = std::async(std::launch::async, [&] { manager_->close_reader(reader); });
    EXPECT_EQ(closed.wait_for(5s), std::future_status::ready) << "close waited for the card monitor";
    // Waits for the close to finish and rethrows anything it threw. The card is pulled only
    // afterwards, so a removal in the sink could only have been reported by a monitor that
    // outlived its reader.
    closed.get();
    transport.disconnect();
    EXPECT_EQ(sink.bits(), std::vector<DWORD>{VXLX_CARD_INSERTED}) << "a report after close";
}

// A VERIFY sent through the installed module carries the PIN block, and the
// card's answer to GET RESPONSE a piece of the key container: neither is left
// in freed memory of this process nor on the stack the module's transmit
// leaves. (pcscd is a process of its own; what it keeps is outside the
// product's reach.)
TEST_F(ReaderPcscVpcd, secrets_a_verify_through_the_installed_module_leaves_no_pin) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    const std::uint8_t pin[8] = {0x39, 0x31, 0x37, 0x34, 0x36, 0x32, 0x38, 0x35};
    const std::uint8_t chunk[24] = {0xd1, 0x5e, 0x82, 0x3f, 0xa9, 0x04, 0x6c, 0xb7, 0x2e, 0xf3, 0x18, 0x95,
                                    0x4a, 0xc0, 0x7d, 0x21, 0xe6, 0x5b, 0x93, 0x0f, 0xb4, 0x68, 0x3c, 0xda};
    // Compares in place and answers in one block, so the card makes no copy
    // of its own (the transport wipes what it carries).
    ResponderCard card([&](std::span<const std::uint8_t> command) -> std::optional<Bytes> {
        // The size is tested first, which keeps the index and the comparison inside the command: 5
        // header bytes and 8 PIN bytes make 13.
        if (command.size() == 13 && command[1] == 0x20 && std::equal(pin, pin + 8, command.begin() + 5))
            return Bytes{0x90, 0x00};
        if (command.size() == 5 && command[1] == 0xC0) {
            Bytes answer;
            // Reserves all 26 bytes at once. Growing the vector between the two inserts would free
            // a block that still held the chunk, and the test would count its own card's
            // leftovers.
            answer.reserve(sizeof chunk + 2);
            answer.insert(answer.end(), chunk, chunk + sizeof chunk);
            answer.insert(answer.end(), {0x90, 0x00});
            return answer;
        }
        return Bytes{0x6A, 0x82};
    });
    VpcdTransport transport(card);
    ASSERT_TRUE(transport.connect(vpcd_port(0)));
    VXRDR_reader* reader = open(0);
    ASSERT_NE(reader, nullptr);
    // No sink is set in this case, so the card is polled for: 500 tries of 20 ms give it about ten
    // seconds.
    for (int tries = 0; reader->get_card_status(nullptr) != 1; ++tries) {
        ASSERT_LT(tries, 500) << "the card never showed";
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(reader->begin_transaction(), 1);

    SecretResidue residue;
    // Both patterns are planted before the first command that carries either of them.
    residue.plant("PIN block", pin);
    residue.plant("key container chunk", chunk);
    // The header's last byte, 8, is the length of the PIN block. The remaining eight bytes start
    // as zero and are filled by the copy below.
    BYTE verify[13] = {0x80, 0x20, 0x00, 0x80, 0x08};
    std::memcpy(verify + 5, pin, sizeof pin);
    BYTE answer[258];
    DWORD length = reader->transmit(verify, sizeof verify, answer, sizeof answer);
    EXPECT_EQ(Bytes(answer, answer + length), (Bytes{0x90, 0x00}));
    // Scanned after each exchange and not once at the end, since later calls reuse the same
    // stretch of stack and would overwrite what an earlier one left.
    EXPECT_EQ(residue.scan_vacated_stack(), 0u) << "after VERIFY";
    const BYTE get_response[5] = {0x00, 0xC0, 0x00, 0x00, sizeof chunk};
    length = reader->transmit(get_response, sizeof get_response, answer, sizeof answer);
    EXPECT_EQ(length, sizeof chunk + 2);
    EXPECT_EQ(std::memcmp(answer, chunk, sizeof chunk), 0);
    EXPECT_EQ(residue.scan_vacated_stack(), 0u) << "after GET RESPONSE";
    // Clears the test's own copies of the PIN block and the chunk before the final count.
    vxlx::secure_zero(verify, sizeof verify);
    vxlx::secure_zero(answer, sizeof answer);
    reader->end_transaction();
    manager_->close_reader(reader);
    transport.disconnect();
    // Read after the reader is closed and the card is gone, so memory freed by those steps is
    // counted as well.
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
}

}  // namespace
