// The instance API of each built library against its designed entry points:
// two instances fed different audio in one process give exactly what two
// processes give with the designed stream, while the designed stream runs
// beside them; a reset instance gives exactly a freshly loaded library's
// output; block calls and reset allocate nothing.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "child_process.h"
#include "instance_drivers.h"

namespace {

using vox_rel::InstanceStream;
using vox_rel::Library;
using vox_rel::LoadedLibraries;
using vox_rel::Player;

constexpr uint32_t kSeedA = 0xA11CEu, kSeedB = 0xB0B5u, kSeedOther = 0x07E4u;

LoadedLibraries load() { return vox_rel::load_libraries(VC_SO_PATH, NS_SO_PATH, AEC_SO_PATH); }

// Runs `body` in a fresh process and returns the hashes it produced (empty
// when the child failed, with the failure recorded).
std::vector<uint64_t> hashes_in_child(const std::function<std::vector<uint64_t>()>& body) {
    const vox_test::ChildResult result = vox_test::run_in_child([&body] {
        for (uint64_t hash : body()) std::printf("hash %016" PRIx64 "\n", hash);
    });
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    std::vector<uint64_t> hashes;
    size_t at = 0;
    while ((at = result.output.find("hash ", at)) != std::string::npos) {
        hashes.push_back(std::stoull(result.output.substr(at + 5, 16), nullptr, 16));
        at += 5;
    }
    return hashes;
}

// The designed stream of a freshly loaded library on the seeded signal.
uint64_t designed_alone(Library library, uint32_t seed) {
    const std::vector<uint64_t> hashes = hashes_in_child([library, seed] {
        const LoadedLibraries libs = load();
        return std::vector<uint64_t>{vox_rel::play(library, *vox_rel::designed_stream(library, libs), seed)};
    });
    return hashes.size() == 1 ? hashes[0] : 0;
}

class Instances : public ::testing::TestWithParam<Library> {};

TEST_P(Instances, TwoInstancesGiveWhatTwoSeparateProcessesGive) {
    const Library library = GetParam();
    const uint64_t alone_a = designed_alone(library, kSeedA);
    const uint64_t alone_b = designed_alone(library, kSeedB);
    ASSERT_NE(alone_a, 0u);
    ASSERT_NE(alone_a, alone_b);

    // Block by block in turn: instance on A, instance on B, and the designed
    // stream of the same process on A.
    const std::vector<uint64_t> together = hashes_in_child([library] {
        const LoadedLibraries libs = load();
        InstanceStream a(library, libs), b(library, libs);
        EXPECT_TRUE(a.created() && b.created());
        const auto designed = vox_rel::designed_stream(library, libs);
        Player play_a(library, kSeedA), play_b(library, kSeedB), play_designed(library, kSeedA);
        for (int block = 0; block < vox_rel::stream_blocks(library); ++block) {
            EXPECT_TRUE(play_a.step(a));
            EXPECT_TRUE(play_b.step(b));
            EXPECT_TRUE(play_designed.step(*designed));
        }
        return std::vector<uint64_t>{play_a.hash(), play_b.hash(), play_designed.hash()};
    });
    EXPECT_EQ(together, (std::vector<uint64_t>{alone_a, alone_b, alone_a}));
}

TEST_P(Instances, ResetGivesAFreshlyLoadedLibrarysOutput) {
    const Library library = GetParam();
    const uint64_t fresh = designed_alone(library, kSeedA);
    ASSERT_NE(fresh, 0u);

    const std::vector<uint64_t> after_reset = hashes_in_child([library] {
        const LoadedLibraries libs = load();
        InstanceStream instance(library, libs);
        EXPECT_TRUE(instance.created());
        std::vector<uint64_t> hashes;
        for (int round = 0; round < 2; ++round) {
            // Some other audio first, ending in the middle of the plan.
            Player other(library, kSeedOther + static_cast<uint32_t>(round));
            for (int block = 0; block < vox_rel::stream_blocks(library) / 2 + 3; ++block)
                EXPECT_TRUE(other.step(instance));
            EXPECT_TRUE(instance.reset());
            hashes.push_back(vox_rel::play(library, instance, kSeedA));
            EXPECT_TRUE(instance.reset());
        }
        return hashes;
    });
    EXPECT_EQ(after_reset, (std::vector<uint64_t>{fresh, fresh}));
}

TEST_P(Instances, BlockCallsAndResetAllocateNothing) {
    if (!vox_test::counting_available()) GTEST_SKIP() << "allocation counting needs the plain malloc";
    const Library library = GetParam();
    const vox_test::ChildResult result = vox_test::run_in_child([library] {
        const LoadedLibraries libs = load();
        InstanceStream instance(library, libs);
        ASSERT_TRUE(instance.created());
        Player player(library, kSeedA);
        const size_t before = vox_test::allocation_count();
        for (int block = 0; block < 40; ++block) {
            EXPECT_TRUE(player.step(instance));
            if (block % 10 == 9) {
                EXPECT_TRUE(instance.reset());
            }
        }
        EXPECT_EQ(vox_test::allocation_count(), before);
    });
    EXPECT_EQ(result.signal, 0) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Libraries, Instances,
                         ::testing::Values(Library::voice_changer, Library::noise_suppressor, Library::echo_canceller),
                         [](const ::testing::TestParamInfo<Library>& info) {
                             return std::string(vox_rel::library_name(info.param));
                         });

}  // namespace
