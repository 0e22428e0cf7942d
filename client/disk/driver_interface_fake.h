#pragma once
// For the driver interface's tests: a control device that records every
// request as it was sent and answers from a script of canned replies, and
// helpers that write the expected bytes at literal offsets.

#include "disk/driver_interface.h"
#include "vxlx/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

using TestBytes = std::vector<std::uint8_t>;

inline TestBytes le(std::uint64_t value, std::size_t width) {
    TestBytes out(width);
    for (std::size_t i = 0; i < width; ++i) out[i] = std::uint8_t(value >> (8 * i));
    return out;
}
inline TestBytes u8(std::uint8_t v) { return le(v, 1); }
inline TestBytes u16(std::uint16_t v) { return le(v, 2); }
inline TestBytes u32(std::uint32_t v) { return le(v, 4); }
inline TestBytes u64(std::uint64_t v) { return le(v, 8); }
inline TestBytes text(std::string_view s) { return TestBytes(s.begin(), s.end()); }
inline TestBytes counting(std::size_t n, std::uint8_t first) {
    TestBytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(first + i);
    return out;
}

// Bytes at an offset of a request or reply.
struct TestField {
    std::size_t offset;
    TestBytes bytes;
};

inline void place(TestBytes& buffer, const std::vector<TestField>& fields) {
    for (const TestField& f : fields) {
        std::copy(f.bytes.begin(), f.bytes.end(), buffer.begin() + long(f.offset));
    }
}

// The full image a request of `command` and `length` must have: zeros, the
// header, and the parameter fields.
inline TestBytes request_image(std::uint32_t command, std::size_t length,
                               const std::vector<TestField>& fields) {
    TestBytes image(length, 0);
    place(image, {{0, u32(76)}, {4, u32(command)}});
    place(image, fields);
    return image;
}

class ScriptedDriverDevice : public VXLX_driver_device {
public:
    struct Reply {
        std::uint32_t status = 0;
        std::vector<TestField> fields;
        bool fail = false;       // the request itself fails
        DWORD short_by = 0;      // fewer bytes come back than were sent
    };
    struct Request {
        DWORD code;
        TestBytes bytes;  // as sent, before the reply was written
    };

    // Answers the version request the first open sends.
    explicit ScriptedDriverDevice(std::uint32_t version = 0x00010001) {
        replies.push_back(version_reply(version));
    }

    static Reply version_reply(std::uint32_t version) {
        return {0, {{76, u32(version)}, {80, u32(0x00010000)}}};
    }

    HANDLE open_device() override {
        ++opens;
        return open_fails ? INVALID_HANDLE_VALUE : handle;
    }

    BOOL control(HANDLE device, DWORD code, void* buffer, DWORD length,
                 DWORD& returned) override {
        EXPECT_EQ(device, handle);
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        sent.push_back({code, TestBytes(bytes, bytes + length)});
        if (on_request) on_request(buffer, length);
        Reply reply;
        if (!replies.empty()) {
            reply = replies.front();
            replies.pop_front();
        }
        if (reply.fail) return FALSE;
        TestBytes image(bytes, bytes + length);
        place(image, reply.fields);
        place(image, {{8, u32(reply.status)}});
        std::memcpy(buffer, image.data(), length);
        returned = length - reply.short_by;
        return TRUE;
    }

    void close_device(HANDLE device) override {
        EXPECT_EQ(device, handle);
        ++closes;
    }

    HANDLE handle = reinterpret_cast<HANDLE>(std::intptr_t{0x4C});
    std::deque<Reply> replies;  // in order; with none left: status 0, nothing filled
    std::vector<Request> sent;
    bool open_fails = false;
    int opens = 0;
    int closes = 0;
    // Sees each live request buffer after it was recorded.
    std::function<void(void* buffer, DWORD length)> on_request;
};

// Runs `call` and returns the VXLX_error code it threw, or 0.
template <class Call>
std::uint32_t thrown_code(Call&& call) {
    try {
        call();
    } catch (const VXLX_error& e) {
        return e.code();
    }
    return 0;
}
