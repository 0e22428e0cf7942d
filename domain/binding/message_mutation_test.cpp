// Damaged input documents under the sanitizers: every read ends in success or
// in the bad-document code, never in a crash, a leak or a runaway allocation.

#include "binding_test_util.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace binding_test;

std::string mutate(std::string text, std::mt19937& random) {
    const char pieces[][12] = {"<", ">", "</", "/>", "&", "&#x", "=", "\"", "<a>", "]]>", "\xC3",
                               "\xEF\xBB\xBF", "<!--", "?>", "-1", "99999999999"};
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits && !text.empty(); ++i) {
        const std::size_t at = random() % text.size();
        switch (random() % 5) {
        case 0:  // flip a byte
            text[at] = static_cast<char>(random() & 0xFF);
            break;
        case 1:  // drop a run
            text.erase(at, 1 + random() % 16);
            break;
        case 2:  // insert a piece of markup
            text.insert(at, pieces[random() % std::size(pieces)]);
            break;
        case 3: {  // repeat a run
            const std::string run = text.substr(at, 1 + random() % 64);
            text.insert(at, run);
            break;
        }
        default:  // cut the rest
            text.resize(at);
            break;
        }
    }
    return text;
}

template <class Message>
void fuzz(const char* file, const char* root, std::uint32_t seed) {
    SCOPED_TRACE(file);
    const std::string original = golden(file);
    ASSERT_FALSE(original.empty());
    std::mt19937 random(seed);
    int refused = 0;
    for (int run = 0; run < 400; ++run) {
        const std::string document = mutate(original, random);
        Read<Message> read(std::string_view(document), root);
        if (read.code != 0) {
            ASSERT_EQ(read.code, 0xE0800003u) << document;
            ++refused;
        }
    }
    // The loop must reach both outcomes to mean anything.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 400);
}

TEST(MessageMutation, EveryReadEndsInSuccessOrTheDocumentCode) {
    fuzz<TCM_SetUserInput>("tcm_set_user_input.xml", "TCM_SetUserInput", 1);
    fuzz<DA_ActivateDomain>("da_activate_domain.xml", "DA_ActivateDomain", 2);
    fuzz<DA_SetUserInput>("da_set_user_input.xml", "DA_SetUserInput", 3);
    fuzz<DPM_SetAllPoliciesInput>("dpm_set_all_policies_input.xml", "DPM_SetAllPoliciesInput", 4);
}

}  // namespace
