// The plug-in core on a stand-in library whose block output is its block
// input: the output is the input exactly latency_samples() later for any
// sequence of host block sizes, in place too; reset starts afresh; a refused
// block comes out as silence; float samples convert as voxproc converts them.
// And what the core says about files: its error texts are printable, and a
// model path is taken only when it is a regular file, without blocking.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

#include "alloc_counter.h"
#include "effect_core.h"
#include "model_location.h"

namespace voxplug {
namespace {

// Copies each block, delay 0; refuses the block numbers in `refused` and
// counts resets.
struct StandIn {
    std::vector<int> refused;
    int blocks = 0;
    int resets = 0;
};
StandIn stand_in;

void* stand_in_create(const StreamSettings&, std::string&) { return &stand_in; }
bool stand_in_process(void* stream, const int16_t* in, const int16_t* ref, int16_t* out, const BlockControls&) {
    auto* s = static_cast<StandIn*>(stream);
    const int block = s->blocks++;
    for (int refused : s->refused)
        if (refused == block) return false;
    // The reference adds in, so the test sees it arrive at the same time.
    for (size_t i = 0; i < kBlockSamples; ++i) out[i] = static_cast<int16_t>(in[i] + ref[i]);
    return true;
}
void stand_in_reset(void* stream) { ++static_cast<StandIn*>(stream)->resets; }
void stand_in_destroy(void*) {}
size_t stand_in_delay(const BlockControls&) { return 0; }
const BlockStreamOps kStandInOps{stand_in_delay, stand_in_create,  stand_in_process,
                                 stand_in_reset, stand_in_destroy, nullptr};

// A library that refuses to make a stream, quoting a hostile model file.
void* refusing_create(const StreamSettings&, std::string& error) {
    error = "model.vxm: unknown tensor \"x\x1b]0;title\x07\x1b[2J\"";
    return nullptr;
}
const BlockStreamOps kRefusingOps{stand_in_delay, refusing_create,  stand_in_process,
                                  stand_in_reset, stand_in_destroy, nullptr};

class EffectCoreTest : public ::testing::Test {
protected:
    void SetUp() override { stand_in = StandIn{}; }
};

std::vector<int16_t> ramp(size_t length) {
    std::vector<int16_t> x(length);
    for (size_t i = 0; i < length; ++i) x[i] = static_cast<int16_t>(1 + i % 30000);
    return x;
}

// The output in pieces of the given sizes (cycled), in place if asked.
std::vector<int16_t> run_pieces(EffectCore& core, const std::vector<int16_t>& in, const std::vector<size_t>& pieces,
                                bool in_place) {
    std::vector<int16_t> out(in.size(), -1);
    if (in_place) out = in;
    size_t at = 0;
    for (size_t p = 0; at < in.size(); ++p) {
        const size_t frames = std::min(pieces[p % pieces.size()], in.size() - at);
        core.process(in_place ? &out[at] : &in[at], static_cast<const int16_t*>(nullptr), &out[at], frames,
                     BlockControls{});
        at += frames;
    }
    return out;
}

TEST_F(EffectCoreTest, OutputIsTheInputLatencyLaterForAnyHostBlockSizes) {
    const std::vector<std::vector<size_t>> patterns = {{1}, {1023}, {1024}, {1025}, {4096}, {3, 1000, 7, 2049, 64}};
    const std::vector<int16_t> in = ramp(9000);
    for (bool in_place : {false, true}) {
        for (const std::vector<size_t>& pattern : patterns) {
            SCOPED_TRACE(::testing::Message() << "first piece " << pattern[0] << (in_place ? ", in place" : ""));
            EffectCore core(kStandInOps, StreamSettings{});
            ASSERT_TRUE(core.ready());
            const size_t latency = core.latency_samples(BlockControls{});
            ASSERT_EQ(latency, 1023u);
            const std::vector<int16_t> out = run_pieces(core, in, pattern, in_place);
            for (size_t t = 0; t < out.size(); ++t) {
                const int16_t expected = t < latency ? 0 : in[t - latency];
                ASSERT_EQ(out[t], expected) << "sample " << t;
            }
        }
    }
}

TEST_F(EffectCoreTest, ReferenceArrivesWithTheMicrophoneAndNullIsSilence) {
    EffectCore core(kStandInOps, StreamSettings{});
    const std::vector<int16_t> mic = ramp(3000);
    std::vector<int16_t> ref(3000, 5), out(3000);
    core.process(mic.data(), ref.data(), out.data(), 1500, BlockControls{});
    core.process(&mic[1500], static_cast<const int16_t*>(nullptr), &out[1500], 1500, BlockControls{});
    for (size_t t = 1023; t < 3000; ++t) {
        const size_t s = t - 1023;
        ASSERT_EQ(out[t], mic[s] + (s < 1500 ? 5 : 0)) << "sample " << t;
    }
}

TEST_F(EffectCoreTest, ResetStartsAfresh) {
    EffectCore core(kStandInOps, StreamSettings{});
    const std::vector<int16_t> in = ramp(5000);
    run_pieces(core, in, {700}, false);
    core.reset();
    EXPECT_EQ(stand_in.resets, 1);
    const std::vector<int16_t> out = run_pieces(core, in, {700}, false);
    EffectCore fresh(kStandInOps, StreamSettings{});
    EXPECT_EQ(out, run_pieces(fresh, in, {700}, false));
}

TEST_F(EffectCoreTest, ARefusedBlockComesOutAsSilence) {
    stand_in.refused = {1};
    EffectCore core(kStandInOps, StreamSettings{});
    const std::vector<int16_t> in = ramp(4096);
    const std::vector<int16_t> out = run_pieces(core, in, {512}, false);
    EXPECT_EQ(core.failed_blocks(), 1u);
    for (size_t t = 1023; t < out.size(); ++t) {
        const size_t s = t - 1023;
        const bool refused = s >= 1024 && s < 2048;
        ASSERT_EQ(out[t], refused ? 0 : in[s]) << "sample " << t;
    }
}

TEST_F(EffectCoreTest, FloatSamplesConvertAsVoxprocDoes) {
    struct Case {
        float in;
        int16_t library;
    };
    const Case cases[] = {
        {0.0f, 0},
        {1.0f / 32768.0f, 1},
        {-1.0f, -32768},
        {32767.0f / 32768.0f, 32767},
        {1.0f, 32767},  // saturates
        {-2.0f, -32768},
        {2.4f / 32768.0f, 2},  // nearest
        {2.5f / 32768.0f, 3},  // halves away from zero
        {-2.5f / 32768.0f, -3},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_library_sample(c.in), c.library) << c.in;
        float back = -9.0f;
        from_library_sample(c.library, back);
        EXPECT_EQ(back, static_cast<float>(c.library) / 32768.0f);
    }
}

TEST_F(EffectCoreTest, ProcessAllocatesNothing) {
    if (!vox_test::counting_available()) GTEST_SKIP() << "allocation counting is not available here";
    EffectCore core(kStandInOps, StreamSettings{});
    std::vector<float> in(5000, 0.25f), out(5000);
    const size_t before = vox_test::allocation_count();
    for (size_t at = 0; at + 500 <= in.size(); at += 500)
        core.process(&in[at], static_cast<const float*>(nullptr), &out[at], 500, BlockControls{});
    core.reset();
    EXPECT_EQ(vox_test::allocation_count(), before);
}

TEST_F(EffectCoreTest, ARefusalIsReportedWithItsControlCharactersEscaped) {
    EffectCore core(kRefusingOps, StreamSettings{});
    ASSERT_FALSE(core.ready());
    EXPECT_EQ(core.error(), "model.vxm: unknown tensor \"x\\x1b]0;title\\x07\\x1b[2J\"");
}

// A scratch directory with a file of each kind a model path might name.
class ModelFileKinds : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = (std::filesystem::temp_directory_path() / "voicekit-model-kinds-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name;
        std::FILE* file = std::fopen(path("regular.vxm").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("VXMODEL", file);
        std::fclose(file);
        ASSERT_EQ(mkfifo(path("fifo.vxm").c_str(), 0600), 0);
        ASSERT_EQ(mkdir(path("folder.vxm").c_str(), 0700), 0);
        ASSERT_EQ(symlink("fifo.vxm", path("link_to_fifo.vxm").c_str()), 0);
    }
    void TearDown() override {
        for (const char* name : {"regular.vxm", "fifo.vxm", "link_to_fifo.vxm"}) unlink(path(name).c_str());
        rmdir(path("folder.vxm").c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// A FIFO without a writer would block an open without O_NONBLOCK: this test
// would then never end.
TEST_F(ModelFileKinds, OnlyARegularFileIsTakenAndNothingBlocks) {
    EXPECT_EQ(model_file_fault(path("regular.vxm")), "");
    EXPECT_EQ(model_file_fault(path("missing.vxm")), "") << "the engine names a missing file itself";
    EXPECT_EQ(model_file_fault(path("fifo.vxm")), "not a regular file (a FIFO)");
    EXPECT_EQ(model_file_fault(path("link_to_fifo.vxm")), "not a regular file (a FIFO)");
    EXPECT_EQ(model_file_fault(path("folder.vxm")), "not a regular file (a directory)");
    EXPECT_EQ(model_file_fault("/dev/null"), "not a regular file (a character device)");
}

}  // namespace
}  // namespace voxplug
