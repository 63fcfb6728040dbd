// Fuzzes the echo canceller's three entry points: open (with a null engine,
// an engine missing an operation, or the fuzzed engine), the block function
// (also with the output on either input) and close, in any order, with every
// engine operation able to fail and every engine output value chosen by the
// input.
//
// Checked after every call: the result is the one the call sequence implies
// (0 or -1), a failed call leaves the stream state byte-identical (open and
// close change only what they own) and the output untouched, a successful
// block call writes all 1024 samples within -32767..32767, keeps both blocks
// as history and counts itself, and the engine sees the handle and engine of
// the last open.
#include <cstring>
#include <memory>

#include "audio_aec_work.h"
#include "stream_calls.h"

namespace {

using vox::AecStreamState;
using vox::EchoCanceller;
using vox_fuzz::FuzzEngine;
using vox_fuzz::same_state;

constexpr int kMaxCalls = 32;
constexpr int16_t kUnwritten = -32768;  // never a valid output sample

void check_block(FuzzedDataProvider& fdp, FuzzEngine& fe, EchoCanceller& aec, uint32_t model_handle) {
    // 0: separate output, 1: output on the microphone block, 2: on the reference.
    const int alias = fdp.ConsumeIntegralInRange<int>(0, 5) < 4 ? 0 : fdp.ConsumeBool() ? 1 : 2;
    int16_t mic[vox_fuzz::kBlock], ref[vox_fuzz::kBlock], out[vox_fuzz::kBlock];
    vox_fuzz::make_block(fdp, mic);
    if (fdp.ConsumeIntegralInRange<int>(0, 3) == 0) {
        std::memcpy(ref, mic, sizeof ref);  // the echo path at its simplest
    } else {
        vox_fuzz::make_block(fdp, ref);
    }
    const std::unique_ptr<int16_t[]> mic_copy(new int16_t[vox_fuzz::kBlock]);
    const std::unique_ptr<int16_t[]> ref_copy(new int16_t[vox_fuzz::kBlock]);
    std::memcpy(mic_copy.get(), mic, sizeof mic);
    std::memcpy(ref_copy.get(), ref, sizeof ref);
    for (int16_t& s : out) s = kUnwritten;
    int16_t* dst = alias == 1 ? mic : alias == 2 ? ref : out;
    const std::unique_ptr<int16_t[]> dst_before(new int16_t[vox_fuzz::kBlock]);
    std::memcpy(dst_before.get(), dst, sizeof out);

    fe.expect_forward({sizeof(int16_t) * vox::kFeatureValues, sizeof(int16_t) * vox::kFeatureValues,
                       sizeof(int16_t) * 384, sizeof(int16_t) * 384},
                      {384, 384, 6168}, false);
    const std::unique_ptr<AecStreamState> before(new AecStreamState(aec.state));
    const int forwards = fe.forwards;
    const int result = aec.process(mic, ref, dst);

    const bool reached_engine = model_handle != 0;
    FUZZ_CHECK(fe.forwards == forwards + (reached_engine ? 1 : 0));
    if (reached_engine) FUZZ_CHECK(fe.last_handle_arg == model_handle && fe.last_engine_arg == aec.state.s_nn_top);
    const bool ok = reached_engine && fe.last.forward_ok;
    FUZZ_CHECK(result == (ok ? 0 : -1));
    if (!ok) {
        FUZZ_CHECK(same_state(aec.state, *before));
        FUZZ_CHECK(std::memcmp(dst, dst_before.get(), sizeof out) == 0);
        return;
    }
    for (int i = 0; i < vox_fuzz::kBlock; ++i) FUZZ_CHECK(dst[i] >= -32767 && dst[i] <= 32767);
    FUZZ_CHECK(aec.state.s_nn_top == before->s_nn_top && aec.state.nn_raw_handle == before->nn_raw_handle);
    // Counted modulo the wrap, which never lets the counter overflow.
    const int32_t count = before->audio_clac + 1 == vox::kCallCounterWrap ? 0 : before->audio_clac + 1;
    FUZZ_CHECK(aec.state.audio_clac == count);
    // Both blocks became the history: the previous spans' tails, then the blocks.
    constexpr size_t kTail = vox::kHistorySamples * sizeof(float);
    FUZZ_CHECK(std::memcmp(aec.state.g_audio_input, before->g_audio_input + vox::kBlockSamples, kTail) == 0);
    FUZZ_CHECK(std::memcmp(aec.state.g_audio_lb, before->g_audio_lb + vox::kBlockSamples, kTail) == 0);
    for (int k = 0; k < vox_fuzz::kBlock; ++k) {
        FUZZ_CHECK(aec.state.g_audio_input[vox::kHistorySamples + k] ==
                   static_cast<float>(mic_copy[k]) * vox::kSampleToFloat);
        FUZZ_CHECK(aec.state.g_audio_lb[vox::kHistorySamples + k] ==
                   static_cast<float>(ref_copy[k]) * vox::kSampleToFloat);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    FuzzEngine fe(fdp);
    const std::unique_ptr<EchoCanceller> aec(new EchoCanceller);
    vox_fuzz::run_calls(fdp, fe, *aec, vox::kInputCount, kMaxCalls, vox::kCallCounterWrap, 600, check_block);
    return 0;
}
