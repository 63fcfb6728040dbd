// Fuzzes the noise suppressor's four entry points: open (with a null engine,
// an engine missing an operation, or the fuzzed engine), both block
// functions (also in place) and close, in any order, with every engine
// operation able to fail and every engine output value chosen by the input.
//
// Checked after every call: the result is the one the call sequence implies
// (0 or -1), a failed call leaves the stream state byte-identical (open and
// close change only what they own) and the output untouched, a successful
// block call writes all 1024 samples within -32767..32767 and keeps the block
// as history, and the engine sees the handle and engine of the last open.
#include <cmath>
#include <cstring>
#include <memory>

#include "audio_ns_work.h"
#include "stream_calls.h"

namespace {

using vox::ns::NoiseSuppressor;
using vox::ns::NsStreamState;
using vox_fuzz::FuzzEngine;
using vox_fuzz::same_state;

constexpr int kMaxCalls = 40;
constexpr int16_t kUnwritten = -32768;  // never a valid output sample

void check_block(FuzzedDataProvider& fdp, FuzzEngine& fe, NoiseSuppressor& ns, uint32_t model_handle) {
    const bool float_path = fdp.ConsumeBool();
    const bool in_place = fdp.ConsumeIntegralInRange<int>(0, 3) == 0;
    const unsigned mix = fdp.ConsumeIntegralInRange<int>(0, 7) == 0 ? fdp.ConsumeIntegral<unsigned>()
                                                                    : fdp.ConsumeIntegralInRange<unsigned>(0, 100);
    int16_t in[vox_fuzz::kBlock], out[vox_fuzz::kBlock];
    vox_fuzz::make_block(fdp, in);
    const std::unique_ptr<int16_t[]> in_copy(new int16_t[vox_fuzz::kBlock]);
    std::memcpy(in_copy.get(), in, sizeof in);
    for (int16_t& s : out) s = kUnwritten;
    int16_t* dst = in_place ? in : out;
    const std::unique_ptr<int16_t[]> dst_before(new int16_t[vox_fuzz::kBlock]);
    std::memcpy(dst_before.get(), dst, sizeof in);

    if (float_path) {
        fe.expect_forward({sizeof(float) * vox::ns::kFeatureValues, sizeof(float) * 384, sizeof(float) * 384},
                          {2056, 384, 384}, true);
    } else {
        fe.expect_forward({sizeof(int16_t) * vox::ns::kFeatureValues, sizeof(int16_t) * 384, sizeof(int16_t) * 384},
                          {384, 384, 2056}, true);
    }
    const std::unique_ptr<NsStreamState> before(new NsStreamState(ns.state));
    const int forwards = fe.forwards;
    const int result = float_path ? ns.process_float32(in, dst, mix) : ns.process(in, dst, mix);

    const bool reached_engine = model_handle != 0;
    FUZZ_CHECK(fe.forwards == forwards + (reached_engine ? 1 : 0));
    if (reached_engine) FUZZ_CHECK(fe.last_handle_arg == model_handle && fe.last_engine_arg == ns.state.s_nn_top);
    const bool ok = reached_engine && fe.last.forward_ok;
    FUZZ_CHECK(result == (ok ? 0 : -1));
    if (!ok) {
        FUZZ_CHECK(same_state(ns.state, *before));
        FUZZ_CHECK(std::memcmp(dst, dst_before.get(), sizeof in) == 0);
        return;
    }
    for (int i = 0; i < vox_fuzz::kBlock; ++i) FUZZ_CHECK(dst[i] >= -32767 && dst[i] <= 32767);
    FUZZ_CHECK(ns.state.s_nn_top == before->s_nn_top && ns.state.nn_raw_handle == before->nn_raw_handle);
    // The counter: the 16-bit path restarts it at every 125th count; both
    // paths wrap it before it could overflow.
    int32_t count = before->audio_clac;
    if (!float_path && (count + 1) % vox::ns::kRescalePeriod == 0) count = 0;
    count = count + 1 == vox::ns::kCallCounterWrap ? 0 : count + 1;
    FUZZ_CHECK(ns.state.audio_clac == count);
    // The block became the history: the previous span's tail, then the block.
    FUZZ_CHECK(std::memcmp(ns.state.g_audio_data, before->g_audio_data + vox::kBlockSamples,
                           vox::kHistorySamples * sizeof(float)) == 0);
    for (int k = 0; k < vox_fuzz::kBlock; ++k)
        FUZZ_CHECK(ns.state.g_audio_data[vox::kHistorySamples + k] ==
                   static_cast<float>(in_copy[k]) * vox::kSampleToFloat);
    // Whatever the engine returned, the float states fed back are finite,
    for (int i = 0; i < vox::kStateValues; ++i)
        FUZZ_CHECK(std::isfinite(ns.state.h0_float[i]) && std::isfinite(ns.state.c0_float[i]));
    // and mix 0 gives the input alone, delayed (-32768 as -32767).
    if (mix == 0) {
        for (int n = 0; n < vox_fuzz::kBlock; ++n) {
            const float dry = n < vox::kHistorySamples
                                  ? before->g_audio_data[vox::kBlockSamples + n]
                                  : static_cast<float>(in_copy[n - vox::kHistorySamples]) * vox::kSampleToFloat;
            const int expected = static_cast<int>(dry * 32768.0f);
            FUZZ_CHECK(dst[n] == (expected < -32767 ? -32767 : expected));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    FuzzEngine fe(fdp);
    const std::unique_ptr<NoiseSuppressor> ns(new NoiseSuppressor);
    vox_fuzz::run_calls(fdp, fe, *ns, vox::ns::kInputCount, kMaxCalls, vox::ns::kCallCounterWrap, 300, check_block);
    return 0;
}
