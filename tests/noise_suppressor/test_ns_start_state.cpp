// The recurrent network's starting state: the properties the tables must show
// and their agreement with the generator that made them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nn_start_state.h"
#include "ns_float_start_state.h"
#include "start_state_values.h"

namespace {

// Checks the four start-state tables twice: against pinned extremes, end entries and a zero count,
// then entry by entry against freshly generated tables. Integer and float tables are first widened
// to double, which is exact, so one loop can compare them all without a tolerance.
struct Expected {
    const char* name;
    std::vector<double> table;
    double min, max;
    double first[4], last[4];
};

// Reads kStateValues entries from a bare pointer, so the later check for 384 tests that constant
// and not the array's own length.
template <typename T>
std::vector<double> widen(const T* table) {
    return std::vector<double>(table, table + vox::kStateValues);
}

// The float rows need their f suffix: 0.847996 as a double differs from the float nearest to it,
// and the comparison is exact.
std::vector<Expected> expected_tables() {
    return {
        {"h0", widen(vox::kStartH0), -32616, 32717, {28644, 27775, -8211, -14217}, {-5702, 18157, -5952, -7683}},
        {"c0", widen(vox::kStartC0), -50, 66, {5, 13, 20, 15}, {-12, 26, 8, -4}},
        {"h0_float",
         widen(vox::ns::kStartH0Float),
         -0.995316f,
         0.995978f,
         {0.847996f, 0.615594f, -0.159187f, -0.10585f},
         {0.514554f, 0.668427f, 0.271549f, -0.105013f}},
        {"c0_float",
         widen(vox::ns::kStartC0Float),
         -0.999349f,
         0.995567f,
         {-0.302298f, 0.366721f, -0.477022f, 0.448962f},
         {-0.200293f, 0.216817f, -0.477322f, 0.392212f}},
    };
}

TEST(StartState, RangesAndPinnedEntries) {
    for (const Expected& e : expected_tables()) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(e.table.size(), 384u);
        EXPECT_EQ(*std::min_element(e.table.begin(), e.table.end()), e.min);
        EXPECT_EQ(*std::max_element(e.table.begin(), e.table.end()), e.max);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(e.table[i], e.first[i]) << i;
            EXPECT_EQ(e.table[380 + i], e.last[i]) << 380 + i;
        }
    }
}

TEST(StartState, CellStateHasTenZeros) {
    EXPECT_EQ(std::count(vox::kStartC0, vox::kStartC0 + vox::kStateValues, 0), 10);
}

TEST(StartState, TablesMatchTheirGenerator) {
    const vox_gen::StateTables t = vox_gen::make_start_state();
    // The generator gives floats as whole millionths. Printing the sign apart keeps it when the
    // integer part is 0: -159187 becomes "-0.159187", which strtof turns into the nearest float.
    auto six_decimals = [](int32_t millionths) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%d.%06d", millionths < 0 ? "-" : "", std::abs(millionths) / 1000000,
                      std::abs(millionths) % 1000000);
        return std::strtof(text, nullptr);
    };
    for (int i = 0; i < vox::kStateValues; ++i) {
        EXPECT_EQ(vox::kStartH0[i], t.h0[i]) << i;
        EXPECT_EQ(vox::kStartC0[i], t.c0[i]) << i;
        EXPECT_EQ(vox::ns::kStartH0Float[i], six_decimals(t.h0_float[i])) << i;
        EXPECT_EQ(vox::ns::kStartC0Float[i], six_decimals(t.c0_float[i])) << i;
    }
}

}  // namespace
