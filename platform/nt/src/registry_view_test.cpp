// The \Registry view: the partial-information answer by the room given,
// missing values and keys, creates, deletes, and one store shared with the
// Win32 registry calls in both directions.

#include "nt/registry_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nt/ntddk.h"
#include "support/kernel_fixture.h"
#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/identity_test_hooks.h"

namespace {

// Uses offsetof rather than sizeof, because sizeof would also count the one-element Data array and
// its padding. The room in each case below is this header plus some number of data bytes.
constexpr ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
constexpr char16_t service_key[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vaultrix";

// SetUp creates the service key through the Win32 call, so a test that then opens the same path
// through ZwOpenKey already relies on both interfaces reaching the same store. The members are
// constructed before SetUp runs, so the temporary machine and the identity are in place when the
// key is created.
class RegistryView : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  u"System\\CurrentControlSet\\Services\\vaultrix", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // Opens an absolute \Registry path for reading and returns the raw status, so that tests can
    // check failures as well. The UNICODE_STRING holds a pointer into text and the attributes hold
    // a pointer to name, so both locals must live until ZwOpenKey returns.
    NTSTATUS open(const std::u16string& path, HANDLE& key) {
        std::u16string text = path;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, text.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        return ZwOpenKey(&key, KEY_READ, &attributes);
    }

    TempMachine machine_;
    // Declared after machine_, so it is constructed after it and destroyed before it; the identity
    // never outlasts the machine it is used with.
    win32::ScopedProcessIdentity root_{win32::Identity{0, 0, {}, 1}};
};

// Stores the bytes exactly as given, so a string value must bring its own terminator. The
// const_cast is there because the call takes a pointer to non-const data.
NTSTATUS set_value(HANDLE key, const char16_t* name, ULONG type, const std::vector<UCHAR>& data) {
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, name);
    return ZwSetValueKey(key, &value, 0, type, const_cast<UCHAR*>(data.data()),
                         static_cast<ULONG>(data.size()));
}

// Runs one query per row against two stored values, then deletes one of them and checks that the
// next query no longer finds it.
TEST_F(RegistryView, PartialInformationByTheRoomGiven) {
    HANDLE key = nullptr;
    ASSERT_EQ(open(service_key, key), STATUS_SUCCESS);
    const std::vector<UCHAR> data{1, 2, 3, 4, 5, 6};
    ASSERT_EQ(set_value(key, u"Int13Data", REG_BINARY, data), STATUS_SUCCESS);
    // The four bytes are the UTF-16 text "1" and its terminator, low byte first.
    ASSERT_EQ(set_value(key, u"DumpSupport", REG_SZ, {'1', 0, 0, 0}), STATUS_SUCCESS);
    // One query and its expected result: room is the length passed to the call, and copied is how
    // many data bytes must arrive, which is less than the stored length when the room runs out.
    struct Case {
        const char* name;
        const char16_t* value;
        ULONG room;
        NTSTATUS status;
        ULONG type;
        ULONG copied;
    };
    // With six data bytes stored, room for the header and all six succeeds. Less room, down to the
    // bare header, is an overflow that still fills the header and as much data as fits. One byte
    // less than the header is too small for any answer.
    const Case cases[] = {
        {"exact room", u"Int13Data", header + 6, STATUS_SUCCESS, REG_BINARY, 6},
        {"one byte short", u"Int13Data", header + 5, STATUS_BUFFER_OVERFLOW, REG_BINARY, 5},
        {"header only", u"Int13Data", header, STATUS_BUFFER_OVERFLOW, REG_BINARY, 0},
        {"shorter than the header", u"Int13Data", header - 1, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"missing", u"HookPatchingFlags", 64, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
        {"another type is reported as stored", u"DumpSupport", 64, STATUS_SUCCESS, REG_SZ, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer stays at 64 bytes in each case while c.room tells the call how much it may
        // use, so a write past the room lands on the 0xEE filler and shows up instead of
        // corrupting memory.
        std::vector<UCHAR> buffer(64, 0xEE);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, c.value);
        ULONG needed = 0;
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), c.room,
                                  &needed),
                  c.status);
        // A missing value has no type, length or data, so there is nothing more to compare.
        if (c.status == STATUS_OBJECT_NAME_NOT_FOUND) continue;
        auto* answer = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
        // The needed size covers the header and the whole value even when the call fails for lack
        // of room, so a caller can allocate that much and ask again. The type column is 0 in the
        // too-small row, which picks 6, the right length for Int13Data.
        EXPECT_EQ(needed, header + (c.type == REG_SZ ? 4u : 6u));
        if (c.status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(buffer[0], 0xEE) << "nothing is written";
            continue;
        }
        EXPECT_EQ(answer->Type, c.type);
        EXPECT_EQ(answer->DataLength, c.type == REG_SZ ? 4u : 6u) << "the full length";
        // The byte comparison is against the binary data, so the string row is left out. With room
        // for header + 5, bytes 0 to 4 must match and the byte at header + 5 must still be 0xEE.
        if (c.type == REG_BINARY) {
            EXPECT_EQ(std::memcmp(answer->Data, data.data(), c.copied), 0);
            EXPECT_EQ(buffer[header + c.copied], 0xEE) << "nothing past the room";
        }
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Int13Data");
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    ULONG needed = 0;
    UCHAR small[32];
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, small, sizeof(small), &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// Writes through Win32 and reads through the kernel call, then the other way round, with both
// handles open at once. The spelling of the key path and of the value name differs in case between
// the two sides, so the lookups must ignore case.
TEST_F(RegistryView, KernelAndWin32CallsShareOneStore) {
    HKEY win32_key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\vaultrix", 0,
                            KEY_ALL_ACCESS, &win32_key),
              ERROR_SUCCESS);
    const DWORD two = 2;
    ASSERT_EQ(RegSetValueExW(win32_key, u"HookPatchingFlags", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&two), sizeof(two)),
              ERROR_SUCCESS);

    HANDLE key = nullptr;
    ASSERT_EQ(open(u"\\REGISTRY\\machine\\system\\CurrentControlSet\\services\\VAULTRIX", key),
              STATUS_SUCCESS);
    // Exactly the header and one DWORD, so the query must succeed with no spare byte.
    UCHAR buffer[header + 4];
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"hookpatchingflags");
    ULONG needed = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &needed),
              STATUS_SUCCESS);
    auto* answer = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(answer->Type, REG_DWORD);
    EXPECT_EQ(std::memcmp(answer->Data, &two, 4), 0);

    ASSERT_EQ(set_value(key, u"Int13Data", REG_BINARY, {9, 8, 7}), STATUS_SUCCESS);
    DWORD type = 0;
    BYTE data[8];
    // On input this is the capacity of data; on return it is the number of bytes stored, here 3.
    DWORD size = sizeof(data);
    ASSERT_EQ(RegQueryValueExW(win32_key, u"Int13Data", nullptr, &type, data, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(data[0], 9);
    RegCloseKey(win32_key);

    UNICODE_STRING sub;
    RtlInitUnicodeString(&sub, u"Parameters\\Deeper");
    OBJECT_ATTRIBUTES attributes;
    // With key as the root directory the name is taken relative to the service key, so it has no
    // leading backslash.
    InitializeObjectAttributes(&attributes, &sub, OBJ_CASE_INSENSITIVE, key, nullptr);
    HANDLE child = nullptr;
    ULONG disposition = 0;
    // A create makes just the last component of the path. Parameters does not exist yet, so Deeper
    // has no parent and the call fails instead of building both.
    EXPECT_EQ(ZwCreateKey(&child, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition),
              STATUS_OBJECT_NAME_NOT_FOUND)
        << "the parent must exist";
    // The attributes point to sub, so setting sub again changes the name used by the next calls
    // without another InitializeObjectAttributes.
    RtlInitUnicodeString(&sub, u"Parameters");
    ASSERT_EQ(ZwCreateKey(&child, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    // The same create a second time succeeds too; the disposition is what tells a new key from one
    // that was already there.
    ASSERT_EQ(ZwCreateKey(&child, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// Tells a well-formed name that leads nowhere from a malformed one, and both from a handle that is
// not open.
TEST_F(RegistryView, BadKeyNamesAndHandles) {
    HANDLE key = nullptr;
    EXPECT_EQ(open(u"\\Registry\\Machine\\Nope\\Missing", key), STATUS_OBJECT_NAME_NOT_FOUND);
    // Machinery begins with Machine, so this fails if the root is matched as a text prefix and not
    // as a whole component.
    EXPECT_EQ(open(u"\\Registry\\Machinery", key), STATUS_OBJECT_NAME_NOT_FOUND);
    // The doubled backslash leaves an empty component, which makes the name itself invalid rather
    // than merely not found.
    EXPECT_EQ(open(u"\\Registry\\Machine\\System\\\\X", key), STATUS_OBJECT_NAME_INVALID);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"X");
    EXPECT_EQ(ZwSetValueKey(reinterpret_cast<HANDLE>(0x7777), &name, 0, REG_DWORD, nullptr, 0),
              STATUS_INVALID_HANDLE);
}

}  // namespace
