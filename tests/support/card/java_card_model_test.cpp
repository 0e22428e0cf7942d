// The card model answers as the token module expects of the suite's card,
// misbehaves only when told to, and never reads past a command.

#include "java_card_model.h"

#include <gtest/gtest.h>

#include "card_builders.h"

namespace apdu = java_card_apdu;

namespace {

// PIN blocks are fixed at 8 bytes: the PIN's ASCII digits first, then FF in every unused place.
// The three differ in their first digits, so no block can pass for another when the card compares
// all 8 bytes.
const JavaCardModel::PinBlock right_pin{'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF};
const JavaCardModel::PinBlock wrong_pin{'9', '9', '9', '9', 0xFF, 0xFF, 0xFF, 0xFF};
const JavaCardModel::PinBlock new_pin{'4', '3', '2', '1', '0', 0xFF, 0xFF, 0xFF};

// Splits a status word into its two answer bytes, high byte first: 0x63C2 becomes 63 C2. The
// second cast keeps only the low 8 bits.
Bytes sw(std::uint16_t status) {
    return {static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
}

// Sends a command that the card must answer. A missing reply is recorded as a failure but does not
// end the test; the caller then gets empty bytes, so it can go on comparing. Commands meant to
// find the card gone must call transmit directly.
Bytes answer(JavaCardModel& card, const Bytes& command) {
    std::optional<Bytes> reply = card.transmit(command);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Bytes{});
}

// A card personalised with right_pin and a public value buffer of 40 bytes.
void personalise(JavaCardModel& card) {
    card.set_pin_block(right_pin);
    Bytes value(40);
    // Each byte equals its own offset, so an expected answer can be read straight from the
    // request: a read at offset 36 yields 36, 37, 38, 39 and then the buffer ends.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
    card.set_buffers(JavaCardModel::Applet::public_file, {0x02, 0x00, 0x83, 0x28}, value);
}

// Reads a whole buffer of the selected applet as the token does: 32-byte
// READ BUFFERs, each fetched by GET RESPONSE with the Le the card gave.
Bytes read_whole(JavaCardModel& card, std::uint8_t type, std::size_t size) {
    Bytes out;
    // The offset moves by the full 32 bytes even when the card offers fewer, which happens only at
    // the end. With 40 bytes the reads are at 0 (61 20) and 32 (61 08), and the loop stops at 64.
    for (std::size_t offset = 0; offset < size; offset += 32) {
        const Bytes read = answer(card, apdu::read_buffer_command(
                                            static_cast<std::uint16_t>(offset), type, 32));
        EXPECT_EQ(read.size(), 2u);
        // Only 61 xx announces bytes to fetch. Leaving here keeps read[1] from being used as a
        // length when it is absent or part of an error status; the caller then sees a buffer that
        // is too short.
        if (read.size() != 2 || read[0] != 0x61) break;
        Bytes chunk = answer(card, apdu::get_response_command(read[1]));
        EXPECT_EQ(Bytes(chunk.end() - 2, chunk.end()), sw(0x9000));
        // The last two bytes are the status word, not buffer content, so they are left out of the
        // result.
        out.insert(out.end(), chunk.begin(), chunk.end() - 2);
    }
    return out;
}

}  // namespace

TEST(JavaCardModel, AnswersEachCommandOfTheCard) {
    const Bytes policy = apdu::pin_policy;
    // One row of the table: the commands in `before` bring the card into the needed state, then
    // only the answer to `command` is compared with `expected`.
    struct Case {
        const char* name;
        std::vector<Bytes> before;
        Bytes command, expected;
    };
    Bytes policy_answer = pin_policy_data(4, 8, 8);
    // The answer on the wire is the 20 data bytes followed by 90 00, 22 bytes in all.
    policy_answer.insert(policy_answer.end(), {0x90, 0x00});
    // Expected values follow from what personalise() stored. The value buffer has 40 bytes, so a
    // 32-byte read at 32 leaves 8 (61 08), one at 36 leaves 4, and one at 40 has nothing left (6B
    // 00). Fetching 3 of those 4 bytes ends in 61 01, as one is still waiting. A wrong PIN gives
    // 63 C2 because the low digit counts the tries left out of 3.
    const Case cases[] = {
        {"select card manager", {}, apdu::select_card_manager, sw(0x9000)},
        {"select public applet", {}, apdu::select_public_applet, sw(0x9000)},
        {"select private applet", {}, apdu::select_private_applet, sw(0x9000)},
        {"select PIN applet", {}, apdu::select_pin_applet, sw(0x610D)},
        {"select with Le", {}, {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x82, 0x00},
         sw(0x9000)},
        {"select unknown AID", {}, {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x83},
         sw(0x6A82)},
        {"select by P1 00", {}, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, sw(0x6A86)},
        {"PIN applet's pending bytes", {apdu::select_pin_applet}, apdu::get_response_command(0x0D),
         [] { Bytes b(13, 0); b.insert(b.end(), {0x90, 0x00}); return b; }()},
        {"policy", {apdu::select_pin_applet}, policy, policy_answer},
        {"policy of another applet", {apdu::select_private_applet}, policy, sw(0x6D00)},
        {"verify right PIN", {apdu::select_private_applet}, apdu::verify_command(right_pin), sw(0x9000)},
        {"verify wrong PIN", {}, apdu::verify_command(wrong_pin), sw(0x63C2)},
        {"verify with 7 bytes", {}, {0x80, 0x20, 0x00, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7}, sw(0x6700)},
        {"change with the right PIN", {}, apdu::change_command(right_pin, new_pin), sw(0x9000)},
        {"change with P1 00", {}, {0x00, 0x24, 0x00, 0x00, 0x00}, sw(0x6A86)},
        {"read buffer", {apdu::select_public_applet}, apdu::read_buffer_command(0, 2, 32), sw(0x6120)},
        {"read buffer's last bytes", {apdu::select_public_applet}, apdu::read_buffer_command(32, 2, 32),
         sw(0x6108)},
        {"read buffer past its end", {apdu::select_public_applet}, apdu::read_buffer_command(40, 2, 32),
         sw(0x6B00)},
        {"read buffer of type 3", {apdu::select_public_applet}, apdu::read_buffer_command(0, 3, 32),
         sw(0x6A80)},
        {"read buffer with nothing selected", {}, apdu::read_buffer_command(0, 2, 32), sw(0x6A82)},
        {"get response of a read", {apdu::select_public_applet, apdu::read_buffer_command(36, 2, 32)},
         apdu::get_response_command(4), {36, 37, 38, 39, 0x90, 0x00}},
        {"get response asking more", {apdu::select_public_applet, apdu::read_buffer_command(36, 2, 32)},
         apdu::get_response_command(32), {36, 37, 38, 39, 0x90, 0x00}},
        {"get response asking less", {apdu::select_public_applet, apdu::read_buffer_command(36, 2, 32)},
         apdu::get_response_command(3), {36, 37, 38, 0x61, 0x01}},
        {"get response not right after", {apdu::select_public_applet, apdu::read_buffer_command(0, 2, 32),
                                          apdu::select_public_applet},
         apdu::get_response_command(32), sw(0x6985)},
        {"empty command", {}, {}, sw(0x6700)},
        {"three header bytes", {}, {0x00, 0xA4, 0x04}, sw(0x6700)},
        {"Lc past the data", {}, {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00}, sw(0x6700)},
        {"bytes behind Le", {}, {0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F, 0x00, 0x00}, sw(0x6700)},
        {"unknown instruction", {}, {0x00, 0xB0, 0x00, 0x00, 0x00}, sw(0x6D00)},
        {"card manager's class for VERIFY", {}, {0x00, 0x20, 0x00, 0x00, 0x00}, sw(0x6D00)},
        {"unknown class", {}, {0xA0, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, sw(0x6E00)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh card for each row keeps used tries, a changed PIN or a selected applet from
        // leaking into the next one, so rows can be added or moved freely.
        JavaCardModel card;
        personalise(card);
        // The answers to the preparing commands are not compared; answer() only checks that there
        // was a reply.
        for (const Bytes& command : c.before) answer(card, command);
        EXPECT_EQ(answer(card, c.command), c.expected);
    }
}

TEST(JavaCardModel, PolicyAsksForItsExactLengthFirstWhenTold) {
    JavaCardModel card;
    card.set_pin_policy(pin_policy_data(6, 12, 8));
    card.set_policy_wants_exact_le(true);
    answer(card, apdu::select_pin_applet);
    // The plain query carries Le 00, which is not the data's length, so the card names the right
    // one: 0x14 is 20, the size of the policy data.
    EXPECT_EQ(answer(card, apdu::pin_policy), sw(0x6C14));
    const Bytes policy = answer(card, apdu::pin_policy_with_le(0x14));
    // Has to be fatal: the lines below index up to byte 19 and step back from the end.
    ASSERT_EQ(policy.size(), 22u);
    EXPECT_EQ(policy[5], 6);
    EXPECT_EQ(policy[6], 12);
    EXPECT_EQ(policy[19], 8);
    EXPECT_EQ(Bytes(policy.end() - 2, policy.end()), sw(0x9000));
}

TEST(JavaCardModel, WrongPinsCountDownToBlockedAndARightPinRestoresTheTries) {
    JavaCardModel card;
    card.set_pin_block(right_pin);
    card.set_pin_tries(3);
    EXPECT_EQ(answer(card, apdu::verify_command(wrong_pin)), sw(0x63C2));
    EXPECT_EQ(answer(card, apdu::verify_command(right_pin)), sw(0x9000));
    EXPECT_EQ(card.tries_left(), 3);
    // The right PIN above put the counter back to 3, so three more wrong ones are counted down to
    // 63 C0. The fourth finds no try left and gets 69 83 instead of a count.
    for (std::uint16_t expected : {0x63C2, 0x63C1, 0x63C0, 0x6983}) {
        EXPECT_EQ(answer(card, apdu::verify_command(wrong_pin)), sw(expected));
    }
    // Once blocked, the right PIN no longer helps: neither VERIFY nor CHANGE REFERENCE DATA
    // compares its way out, and the counter stays at 0.
    EXPECT_EQ(answer(card, apdu::verify_command(right_pin)), sw(0x6983));
    EXPECT_EQ(answer(card, apdu::change_command(right_pin, new_pin)), sw(0x6983));
    EXPECT_EQ(card.tries_left(), 0);
}

TEST(JavaCardModel, ChangeReferenceDataReplacesTheBlockOnlyWithTheRightOldOne) {
    JavaCardModel card;
    card.set_pin_block(right_pin);
    // A wrong old block costs a try just as a wrong VERIFY does, so both commands share one
    // counter.
    EXPECT_EQ(answer(card, apdu::change_command(wrong_pin, new_pin)), sw(0x63C2));
    EXPECT_EQ(card.pin_block(), right_pin);
    EXPECT_EQ(answer(card, apdu::change_command(right_pin, new_pin)), sw(0x9000));
    EXPECT_EQ(card.pin_block(), new_pin);
    // The successful change also restored the try lost above, from 2 back to 3. That is why the
    // old PIN, now wrong, is answered with 63 C2 and not 63 C1.
    EXPECT_EQ(card.tries_left(), 3);
    EXPECT_EQ(answer(card, apdu::verify_command(right_pin)), sw(0x63C2));
    EXPECT_EQ(answer(card, apdu::verify_command(new_pin)), sw(0x9000));
}

TEST(JavaCardModel, BufferChunksRebuildTheDirectoryByteForByte) {
    // Past 8 KiB, where a byte-sized chunk counter wraps.
    const Bytes directory = DirectoryBuilder()
                                .user("S-1-5-21-7-1001", Bytes(40, 0x11))
                                .item({}, Bytes(9 * 1024, 0x22))
                                .build();
    // Puts 300 other bytes ahead of the directory. As 300 is 9 * 32 + 12, the directory starts in
    // the middle of a chunk, and the 9 KiB item takes the read beyond 256 chunks of 32 bytes
    // (8192).
    const CardBuffers buffers = card_buffers(directory, {.before = {{0x81, 300}}});
    JavaCardModel card;
    card.set_buffers(JavaCardModel::Applet::private_file, buffers.tag, buffers.value);
    answer(card, apdu::select_private_applet);
    // One SELECT serves both reads, since the applet stays selected between the tag buffer (type
    // 1) and the value buffer (type 2).
    EXPECT_EQ(read_whole(card, 1, buffers.tag.size()), buffers.tag);
    const Bytes value = read_whole(card, 2, buffers.value.size());
    ASSERT_EQ(value.size(), 300 + directory.size());
    EXPECT_EQ(Bytes(value.begin() + 300, value.end()), directory);
}

TEST(JavaCardModel, KnobsOverrideAnswersAndPullTheCardOut) {
    JavaCardModel card;
    card.set_pin_block(right_pin);
    // The forced status is the same one a real first wrong PIN would give, so the two answers
    // below look alike and only tries_left() tells the override from the card's own handling.
    card.override_status(apdu::verify, 0x63C2, 1);
    card.override_answer(apdu::read_buffer, {0x61}, 1);
    // An empty answer is still an answer: transmit returns a value holding no bytes, unlike the
    // nullopt of a removed card.
    card.override_answer(apdu::get_response, {}, 1);
    EXPECT_EQ(answer(card, apdu::verify_command(wrong_pin)), sw(0x63C2));
    EXPECT_EQ(card.tries_left(), 3) << "an overridden command leaves the card as it was";
    EXPECT_EQ(answer(card, apdu::verify_command(wrong_pin)), sw(0x63C2));
    EXPECT_EQ(card.tries_left(), 2) << "the override was for one command";
    EXPECT_EQ(answer(card, apdu::read_buffer_command(0, 2, 32)), Bytes{0x61});
    EXPECT_EQ(answer(card, apdu::get_response_command(32)), Bytes{});

    // Counting starts here and both SELECTs match the two-byte prefix: the first is handled
    // normally and leaves 13 bytes pending, the second finds the card gone. The GET RESPONSE
    // override was used up above, so the 69 85 below comes from the card itself, which lost those
    // bytes in the reset.
    card.remove_on(apdu::select, 2);
    EXPECT_EQ(answer(card, apdu::select_pin_applet), sw(0x610D));
    EXPECT_FALSE(card.transmit(apdu::select_public_applet).has_value());
    EXPECT_EQ(answer(card, apdu::get_response_command(0x0D)), sw(0x6985))
        << "the card came back reset";

    // Longer than a PC/SC module may send: taken, logged whole, refused.
    card.clear_apdu_log();
    Bytes long_command{0x00, 0xA4, 0x04, 0x00, 0xFF};
    // Lc announces 255 data bytes, but 500 follow the 5 header bytes. That is more than the data
    // and one Le byte could fill, hence 67 00.
    long_command.resize(505, 0x3F);
    EXPECT_EQ(answer(card, long_command), sw(0x6700));
    EXPECT_EQ(card.apdu_log(), std::vector<Bytes>{long_command});
}
