// The successful-call counters behind the cell-state rescaling are signed
// 32-bit and never reset by the echo canceller, nor by the noise
// suppressor's float path: at 15.6 blocks a second they would overflow after
// about four and a half years. Started near that limit (the stream objects'
// counters are plain members), the schedule stays that of an unbounded
// counter across the wrap, with failed calls and both noise suppressor paths
// mixed in, and the counter never goes negative.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "audio_aec_work.h"
#include "audio_ns_work.h"
#include "scripted_engine.h"

namespace {

using vox_test::EngineOp;
using vox_test::ScriptedEngine;

constexpr int kBlock = 1024;

enum class Call { int16, float32, failing16 };

struct NsCase {
    const char* name;
    int32_t start;
    std::vector<std::pair<Call, int>> runs;
};

// The rescaling schedule of the noise suppressor with an unbounded counter:
// a 16-bit call rescales when counter + 1 is a multiple of 125 and then
// restarts the count; float calls only count.
TEST(CounterLimit, NoiseSuppressorScheduleIsThatOfAnUnboundedCounter) {
    const int32_t wrap = vox::ns::kCallCounterWrap;
    const NsCase cases[] = {
        {"float calls across the limit, then 16-bit", wrap - 130, {{Call::float32, 260}, {Call::int16, 260}}},
        {"the largest count, 16-bit", wrap - 1, {{Call::int16, 260}}},
        {"mixed with failures",
         wrap - 3,
         {{Call::float32, 2},
          {Call::failing16, 1},
          {Call::float32, 2},
          {Call::int16, 130},
          {Call::failing16, 2},
          {Call::int16, 130}}},
        {"float calls only", wrap - 10, {{Call::float32, 40}}},
    };
    for (const NsCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine;
        // Cell 64: stored as 2048, rescaled as 2. All arrays as long as the mask.
        engine.set_outputs(std::vector<float>(2056, 0.0f), std::vector<float>(2056, 64.0f),
                           std::vector<float>(2056, 0.0f));
        auto stream = std::make_unique<vox::ns::NoiseSuppressor>();
        ASSERT_EQ(stream->open(engine.engine(), 1, 2, 3, 4, 5), 0);
        engine.set_recording(false);
        stream->state.audio_clac = c.start;
        int64_t model = c.start;
        const std::vector<int16_t> in(kBlock, 0);
        std::vector<int16_t> out(kBlock);
        int rescales = 0, call_number = 0;
        testing::internal::CaptureStdout();
        for (const auto& [kind, count] : c.runs) {
            for (int i = 0; i < count; ++i, ++call_number) {
                if (kind == Call::failing16) {
                    engine.fail_at(EngineOp::forward, engine.count(EngineOp::forward) + 1);
                    ASSERT_EQ(stream->process(in.data(), out.data(), 100), -1);
                    continue;
                }
                if (kind == Call::float32) {
                    ASSERT_EQ(stream->process_float32(in.data(), out.data(), 100), 0);
                    ++model;
                } else {
                    stream->state.c0[0] = -1;
                    ASSERT_EQ(stream->process(in.data(), out.data(), 100), 0);
                    const bool rescale = (model + 1) % 125 == 0;
                    if (rescale) model = 0;
                    ++model;
                    rescales += rescale;
                    ASSERT_EQ(stream->state.c0[0], rescale ? 2 : 2048) << "call " << call_number;
                }
                ASSERT_GE(stream->state.audio_clac, 0) << "call " << call_number;
                ASSERT_EQ(stream->state.audio_clac % 125, model % 125) << "call " << call_number;
            }
        }
        testing::internal::GetCapturedStdout();
        bool any16 = false;
        for (const auto& run : c.runs) any16 |= run.first == Call::int16;
        if (any16) {
            EXPECT_GE(rescales, 2);
        }
    }
}

// The echo canceller rescales in every successful call whose number, counted
// from load, is a multiple of 250.
TEST(CounterLimit, EchoCancellerScheduleIsThatOfAnUnboundedCounter) {
    const int32_t starts[] = {vox::kCallCounterWrap - 300, vox::kCallCounterWrap - 1, INT32_MAX - 1, INT32_MAX};
    for (const int32_t start : starts) {
        SCOPED_TRACE(testing::Message() << "counter starts at " << start);
        ScriptedEngine engine;
        // Cell 128: stored as 2048, rescaled as 1.
        engine.set_outputs(std::vector<float>(384, 0.0f), std::vector<float>(384, 128.0f),
                           std::vector<float>(3 * 2056, 0.0f));
        auto stream = std::make_unique<vox::EchoCanceller>();
        ASSERT_EQ(stream->open(engine.engine(), 1, 2, 3, 4, 5), 0);
        engine.set_recording(false);
        stream->state.audio_clac = start;
        int64_t model = start;
        const std::vector<int16_t> in(kBlock, 0);
        std::vector<int16_t> out(kBlock);
        int rescales = 0;
        testing::internal::CaptureStdout();
        for (int call = 0; call < 520; ++call) {
            if (call % 97 == 5) {
                engine.fail_at(EngineOp::forward, engine.count(EngineOp::forward) + 1);
                ASSERT_EQ(stream->process(in.data(), in.data(), out.data()), -1);
                continue;
            }
            ASSERT_EQ(stream->process(in.data(), in.data(), out.data()), 0);
            ++model;
            const bool rescale = model % 250 == 0;
            rescales += rescale;
            ASSERT_EQ(stream->state.c0[0], rescale ? 1 : 2048) << "call " << call;
            ASSERT_GE(stream->state.audio_clac, 0) << "call " << call;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_GE(rescales, 2);
    }
}

}  // namespace
