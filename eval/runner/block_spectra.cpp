/*
 * Cuts one block call's span out of a whole signal and transforms its overlapping windowed frames;
 * the constructor sets up the transform, which analyse reuses along with the span and frame
 * buffers.
 */
#include "block_spectra.h"

#include "hannwin.h"

namespace vox_eval {

BlockAnalyser::BlockAnalyser() { fft_.init(audiofft::AudioFFT::kSize); }

void BlockAnalyser::analyse(const std::vector<int16_t>& signal, size_t block, BlockSpectrum& out) {
    // Signed, because block 0 starts at sample -384.
    const long first = static_cast<long>(block) * vox::kBlockSamples - vox::kHistorySamples;
    for (long n = 0; n < vox::kSpanSamples; ++n) {
        const long at = first + n;
        const bool inside = at >= 0 && at < static_cast<long>(signal.size());
        span_[n] = inside ? static_cast<float>(signal[static_cast<size_t>(at)]) * vox::kSampleToFloat : 0.0f;
    }
    for (int f = 0; f < vox::kFramesPerBlock; ++f) {
        vox::window_frame(span_, f, vox::hannwin, frame_);
        fft_.fft(frame_, out.re[f], out.im[f]);
    }
}

}  // namespace vox_eval
