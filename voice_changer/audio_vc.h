// The voice changer's stream: history span, synthesis accumulator, the pitch
// shifter's state and the per-call workspace, in one object. The designed
// entry points act on one static instance; the instance API
// (vc_instance.cpp) and the tests make their own.
#pragma once

#include <cstdint>

#include "frame_geometry.h"
#include "quandel_vc_lib.h"

namespace vox {

// Output conversion: x >= 1.0 gives 32767, x < -1.0 gives -32768, anything
// else x * 32768 truncated toward zero (NaN, never produced, gives 0). Written
// as selects, which vectorise: the clamps leave a NaN alone, the last select
// replaces it.
inline int16_t vc_output_sample(float x) {
    float y = x * 32768.0f;
    y = y >= 32767.0f ? 32767.0f : y;
    y = y <= -32768.0f ? -32768.0f : y;
    y = y == y ? y : 0.0f;
    return static_cast<int16_t>(static_cast<int32_t>(y));
}

class VoiceChanger {
public:
    // vc_init: prepares the pitch shifter's tables; 0, or -1 after
    // printing "vc_init fail".
    int init();

    // vc_process: one block through analysis, the named effect (none when
    // `effect` is null or not in the table) and synthesis. Reads all of `in`
    // before writing `out`, so they may be the same buffer.
    void process(const int16_t* in, int16_t* out, const char* effect);

    // Back to the load-time state with the tables ready, as after vc_init.
    void reset();

    // Stream state, zero at construction (the library's load-time state).
    float inbuffer[kSpanSamples] = {};   // analysis span: 384 history + block
    float outbuffer[kSpanSamples] = {};  // overlap-add accumulator
    PitchShifter shifter = {};

    // Per-call workspace, rewritten in full by every call.
    float out_one_frame[kBlockSamples] = {};  // float output before conversion
    float block[kBlockSamples] = {};          // the block handed to the effect
    Convertor convertor;
};

}  // namespace vox
