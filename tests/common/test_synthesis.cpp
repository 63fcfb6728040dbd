// The one synthesis enumeration against the numbers of the C headers, which
// are ABI: the engine's (VOX_SYNTHESIS_*, the model file's field) and the
// noise suppressor's older NsSynthesis; a number neither defines is none.
#include <gtest/gtest.h>

#include "synthesis.h"

namespace {

TEST(Synthesis, NamesAndBothNumberingsGoAndComeBack) {
    struct Case {
        vox::Synthesis synthesis;
        const char* name;
        int32_t engine_number;
        int ns_number;  // -1: none is no synthesis of the noise suppressor
    };
    const Case cases[] = {
        {vox::Synthesis::none, "none", VOX_SYNTHESIS_NONE, -1},
        {vox::Synthesis::designed, "designed", VOX_SYNTHESIS_DESIGNED, NS_SYNTHESIS_DESIGNED},
        {vox::Synthesis::full, "full", VOX_SYNTHESIS_FULL, NS_SYNTHESIS_FULL},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(vox::synthesis_name(c.synthesis), c.name);
        EXPECT_EQ(vox::synthesis_named(c.name), c.synthesis) << c.name;
        EXPECT_EQ(vox::engine_synthesis(c.synthesis), c.engine_number) << c.name;
        EXPECT_EQ(vox::synthesis_of_engine(c.engine_number), c.synthesis) << c.name;
        if (c.ns_number < 0) continue;
        EXPECT_EQ(vox::ns_synthesis(c.synthesis), c.ns_number) << c.name;
        EXPECT_EQ(vox::synthesis_of_ns(c.ns_number), c.synthesis) << c.name;
    }
}

TEST(Synthesis, AnythingElseIsNoSynthesis) {
    for (const char* text : {"", "Full", "full ", "designe", "neutral"})
        EXPECT_FALSE(vox::synthesis_named(text).has_value()) << '"' << text << '"';
    for (const int32_t number : {-1, 3, 7}) EXPECT_EQ(vox::synthesis_of_engine(number), vox::Synthesis::none) << number;
    for (const int number : {-1, 2, 7}) EXPECT_EQ(vox::synthesis_of_ns(number), vox::Synthesis::none) << number;
}

}  // namespace
