#include "audio_vc.h"

#include <cstring>
#include <string_view>
#include <type_traits>

#include "export.h"
#include "fma_clones.h"
#include "voice_changer.h"

namespace vox {

static_assert(VC_BLOCK_SAMPLES == kBlockSamples, "public block size");
static_assert(VC_DELAY_SAMPLES == kDelaySamples, "public delay");
static_assert(std::is_trivially_copyable_v<PitchShifter>, "reset clears the shifter byte-wise");

int VoiceChanger::init() { return vc_lib_init(shifter); }

void VoiceChanger::reset() {
    // Byte-wise: the audio state is plain floats (zero at load) and the
    // shifter trivially copyable, and no 30 KB temporary lands on the stack.
    std::memset(inbuffer, 0, sizeof inbuffer);
    std::memset(outbuffer, 0, sizeof outbuffer);
    std::memset(&shifter, 0, sizeof shifter);
    fill_tables(shifter);
}

// The FMA version's gain is the wider vectors of the sample conversions.
VOX_FMA_CLONES void VoiceChanger::process(const int16_t* in, int16_t* out, const char* effect) {
    // The four squared windows that meet at every sample sum to 1.5.
    constexpr float kWindowSquareSum = 1.5f;
    const std::string_view name = effect ? std::string_view(effect) : std::string_view();

    // "uncle" and the names without an effect leave the spectra as analysed,
    // so their frames go from the analysis straight into the synthesis.
    const auto entry = tbl.find(name);
    const bool spectra_change = entry != tbl.end() && entry->second != VC_uncle;

    convertor.reset();
    std::memmove(inbuffer, inbuffer + kBlockSamples, kHistorySamples * sizeof(float));
    for (int i = 0; i < kBlockSamples; ++i) {
        const float x = static_cast<float>(in[i]) * kSampleToFloat;
        block[i] = x;
        inbuffer[kHistorySamples + i] = x;
    }
    if (spectra_change) {
        convertor.preprocess(inbuffer);
        process_frame(convertor.spec, block, name, out_one_frame, shifter);
        convertor.postprocess(outbuffer);
    } else {
        convertor.resynthesise(inbuffer, outbuffer);
        process_frame(convertor.spec, block, name, out_one_frame, shifter);
    }
    if (name != "uncle") {
        for (int i = 0; i < kBlockSamples; ++i) out_one_frame[i] = outbuffer[i] / kWindowSquareSum;
    }
    for (int i = 0; i < kBlockSamples; ++i) out[i] = vc_output_sample(out_one_frame[i]);
}

}  // namespace vox

namespace {
vox::VoiceChanger g_stream;
}

extern "C" VOX_EXPORT int vc_init(void) { return g_stream.init(); }

extern "C" VOX_EXPORT int vc_process(const short* in, short* out, const char* effect) {
    g_stream.process(in, out, effect);
    // The exported search vectors show the stream's pitch shifter.
    std::memcpy(calculate_overlap, g_stream.shifter.calculate_overlap, sizeof calculate_overlap);
    std::memcpy(ideal_overlap, g_stream.shifter.ideal_overlap, sizeof ideal_overlap);
    return 0;
}
