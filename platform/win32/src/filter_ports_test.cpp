// The filter port pseudo-module: reached through the loader like a real
// library, empty until a port is registered, and forwarding each message to
// the port a connection was opened on.

#include "win32/filter_ports.h"

#include <gtest/gtest.h>

#include <vector>

#include "win32/handles.h"
#include "win32/module.h"

namespace {

// Loads the library by name and calls its functions through GetProcAddress, as a program would.
// RecordingPort copies each message and answers with success and no output, so the test can
// register it, connect, send and then look at what arrived.
struct RecordingPort : win32::FilterPort {
    std::vector<std::vector<std::uint8_t>> messages;
    HRESULT message(std::span<const std::uint8_t> in, std::span<std::uint8_t>,
                    DWORD& returned) override {
        messages.emplace_back(in.begin(), in.end());
        returned = 0;
        return 0;
    }
};

using Connect = decltype(&FilterConnectCommunicationPort);
using Send = decltype(&FilterSendMessage);

TEST(FilterPorts, LibraryConnectsOnlyToRegisteredPorts) {
    // The odd mix of case is deliberate, as the library must be found however its name is spelled.
    const HMODULE library = LoadLibraryW(u"fltlib.DLL");
    ASSERT_NE(library, nullptr);
    const auto connect = reinterpret_cast<Connect>(
        GetProcAddress(library, "FilterConnectCommunicationPort"));
    const auto send = reinterpret_cast<Send>(GetProcAddress(library, "FilterSendMessage"));
    ASSERT_NE(connect, nullptr);
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(GetProcAddress(library, "FilterGetMessage"), nullptr);

    // The same name is tried before it is registered, so the later success can be due to the
    // registration alone.
    HANDLE port = nullptr;
    EXPECT_EQ(connect(u"\\SvaultrixFileLocker", 0, nullptr, 0, nullptr, &port),
              static_cast<HRESULT>(0x80070002));

    auto recording = std::make_shared<RecordingPort>();
    win32::register_filter_port(u"\\SvaultrixFileLocker", recording);
    // Registered in mixed case, connected in lower case.
    ASSERT_EQ(connect(u"\\svaultrixfilelocker", 0, nullptr, 0, nullptr, &port), 0);
    win32::register_filter_port(u"\\SvaultrixFileLocker", nullptr);  // the connection keeps it
    std::uint32_t message = 2;
    EXPECT_EQ(send(port, &message, sizeof message, nullptr, 0, nullptr), 0);
    ASSERT_EQ(recording->messages.size(), 1u);
    // The 32-bit value 2 as it lies in memory, lowest byte first.
    EXPECT_EQ(recording->messages[0], (std::vector<std::uint8_t>{2, 0, 0, 0}));
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_EQ(send(port, &message, sizeof message, nullptr, 0, nullptr),
              static_cast<HRESULT>(0x80070006));
    EXPECT_TRUE(FreeLibrary(library));
}

}  // namespace
