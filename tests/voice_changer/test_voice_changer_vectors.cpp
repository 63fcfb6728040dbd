// Recorded output of every voice over a varied signal with effect switches,
// reproduced bit for bit on x86-64 and 32-bit ARM.
#include <gtest/gtest.h>

#include <memory>

#include "audio_vc.h"
#include "test_signal.h"
#include "vectors.h"

namespace {

constexpr int kBlocks = 240;

// Effects change every 20 blocks, returning to each voice after the others
// have advanced the stream.
const char* effect_for_block(int block) {
    static const char* const kSchedule[] = {"robot", "joker", "uncle", "none",  "uncle", "robot",
                                            "joker", "uncle", "Robot", "joker", "uncle", "robot"};
    return kSchedule[(block / 20) % 12];
}

TEST(VoiceChangerVectors, EveryVoiceReproducesItsRecording) {
    const std::vector<int16_t> signal = vox_test::varied_signal(kBlocks, 2026);
    auto stream = std::make_unique<vox::VoiceChanger>();
    ASSERT_EQ(stream->init(), 0);
    std::vector<int16_t> output(signal.size());
    for (int b = 0; b < kBlocks; ++b)
        stream->process(signal.data() + b * 1024, output.data() + b * 1024, effect_for_block(b));
    vox_test::expect_matches_recording("voice_changer_vectors.pcm", output);
}

}  // namespace
