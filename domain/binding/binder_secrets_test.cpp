// Keys and payloads that pass through the binder leave no copy in memory it
// gives back: neither the decoded bytes nor their Base64 text nor the
// document around them.

#include "binding_test_util.h"
#include "binding_text.h"
#include "support/secret_residue.h"
#include "vxlx/secure.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>

namespace {

// 32 bytes leave two over after ten groups of three, so the Base64 is 44 characters ending in one
// '='.
constexpr std::array<std::uint8_t, 32> key = {
    0x5a, 0x13, 0xc8, 0x7e, 0x21, 0x9f, 0x44, 0xb0, 0x6d, 0x02, 0xe7, 0x38, 0x91, 0x5c, 0xaf, 0x16,
    0x7b, 0xd4, 0x0e, 0x63, 0xf2, 0x85, 0x2a, 0xc9, 0x37, 0x58, 0xeb, 0x04, 0x96, 0x4d, 0xa1, 0x7f};
// 36 bytes divide evenly by three, giving 48 characters without padding, the other case from the
// key.
constexpr std::array<std::uint8_t, 36> payload = {
    0xc3, 0x1e, 0x7a, 0x52, 0x08, 0xbd, 0x94, 0x6f, 0x31, 0xe5, 0x4c, 0xa8, 0x17, 0xd2, 0x69, 0x03, 0xfa, 0x8e,
    0x25, 0xb7, 0x40, 0xcc, 0x5f, 0x91, 0x0a, 0xe3, 0x76, 0x2d, 0xb9, 0x44, 0x88, 0x1c, 0xf5, 0x60, 0xa7, 0x3b};

// The Base64 of `bytes`, RFC 4648 with padding.
std::u16string base64(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char16_t alphabet[] =
        u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::u16string out;
    for (std::size_t i = 0; i < size; i += 3) {
        // Packs up to three bytes into 24 bits, leaving missing ones zero. The key's last two
        // bytes, 0xa1 and 0x7f, make 0xa17f00, whose six-bit parts 40, 23 and 60 give "oX8", and
        // the absent third byte gives '='.
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (i + 1 < size) group |= std::uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < size) group |= bytes[i + 2];
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < size ? alphabet[(group >> 6) & 63] : u'=';
        out += i + 2 < size ? alphabet[group & 63] : u'=';
    }
    return out;
}

std::u16string token_configuration() {
    return u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n<TCM_SetUserInput><Version>5</Version>"
           u"<SystemPolicy><DomainPolicy><Domain><Name>KRD</Name></Domain></DomainPolicy>"
           u"<UserPolicy><User><UserID><SID>S-1-5-21-10-20-30-1001</SID></UserID><Tokens><Token>"
           u"<Name>Password</Name><SymmetricKey>" +
           base64(key.data(), key.size()) + u"</SymmetricKey><Payload>" +
           base64(payload.data(), payload.size()) +
           u"</Payload></Token></Tokens></User></UserPolicy></SystemPolicy></TCM_SetUserInput>";
}

}  // namespace

TEST(BinderSecrets, secrets_reading_a_key_leaves_no_copy) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    // Built while nothing is planted yet, and kept outside the inner block so that the test's own
    // text is not released before the hits are counted.
    const std::u16string document = token_configuration();
    SecretResidue residue;
    residue.plant("symmetric key", key);
    residue.plant("payload", payload);
    {
        // Message and binder live in an inner block so that their destructors have run, and their
        // memory is given back, by the time the hits are counted.
        TCM_SetUserInput message;
        VXLX_xml_binder<TCM_SetUserInput> binder(message, "TCM_SetUserInput");
        binder.unmarshal(document.c_str());
        const auto& token = message.SystemPolicy.UserPolicy.User.at(0).Tokens->Token.at(0);
        // These assertions leave the test on failure, which keeps the comparison below from
        // following a null pointer or reading past a shorter buffer.
        ASSERT_NE(token.SymmetricKey, nullptr);
        ASSERT_EQ(token.SymmetricKey->__size, 32);
        EXPECT_TRUE(std::equal(key.begin(), key.end(), token.SymmetricKey->__ptr));
    }
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
}

TEST(BinderSecrets, secrets_writing_a_payload_leaves_no_copy_but_the_callers) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    std::u16string written;
    // Like the written text, this Base64 is declared outside the block, so neither string is
    // released before the count.
    const std::u16string expected = base64(payload.data(), payload.size());
    SecretResidue residue;
    residue.plant("payload", payload);
    {
        QS_GetAuthStatusOutput message;
        message.Version = 5;
        SimpleDomainPolicySingleDomain domain;
        domain.Domain.Name = u"KRD";
        message.SystemPolicy.DomainPolicy = &domain;
        UserType id;
        id.SID = u"S-1-5-21-10-20-30-1001";
        // A writable copy, because the binding's value takes a non-const pointer and the constant
        // is read-only. The value borrows it, so it has to outlive marshal.
        std::array<std::uint8_t, payload.size()> bytes = payload;
        vx_base64_bytes value;
        value.__ptr = bytes.data();
        value.__size = static_cast<int>(bytes.size());
        QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy_User user;
        user.UserID = &id;
        user.Payload = &value;
        QS_USCOREGetAuthStatusOutput_SystemPolicy_UserPolicy users;
        // push_back copies the user, so its pointers have to be set before this line.
        users.User.push_back(user);
        message.SystemPolicy.UserPolicy = &users;
        VXLX_xml_binder<QS_GetAuthStatusOutput> binder(message, "QS_GetAuthStatusOutput");
        binder.marshal(written);
        // Wipes the test's own copy once marshal has read it, leaving only what the binder itself
        // left behind to be found.
        vxlx::secure_zero(bytes.data(), bytes.size());
    }
    EXPECT_NE(written.find(expected), std::u16string::npos);
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
}

// A text short enough to fit inside the element text's string object would
// be left on the stack the reader vacates, where no allocator wipes it.
TEST(BinderSecrets, residue_a_short_key_text_leaves_no_copy_on_the_stack) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    // Three Base64 characters carry 18 bits, which is two whole bytes with two bits over, hence
    // the expected size of 2.
    std::istringstream input("<Payload>q7Z</Payload>");
    struct soap soap(SOAP_C_MBSTRING | SOAP_XML_IGNORENS);
    vx_binding::BinderStore store;
    // store_of finds the store through this pointer, so it is attached before the reader runs.
    soap.user = &store;
    soap.is = &input;
    SecretResidue residue;
    residue.plant("short payload text", u"q7Z");
    const vx_base64_bytes* value = soap_in_xsd__base64Binary(&soap, "Payload", nullptr, nullptr);
    // Scanned straight after the reader returns, because any call in between would reuse the
    // vacated stack and could overwrite what is being looked for.
    EXPECT_EQ(residue.scan_vacated_stack(), 0u) << residue.report();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->__size, 2);
    soap.is = nullptr;
    // gSOAP wants soap_destroy before soap_end: the first deletes the managed C++ objects, the
    // second frees the remaining data.
    soap_destroy(&soap);
    soap_end(&soap);
    // The store is declared after the context and so is destroyed before it; clearing the pointer
    // keeps the context from holding a dead address.
    soap.user = nullptr;
}
