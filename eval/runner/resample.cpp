/*
 * Converts a whole signal in one libsoxr call, going from 16-bit to float samples and back, and
 * fixes the result's length beforehand from the ratio of the rates.
 */
#include "resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "errors.h"

namespace vox_eval {

std::vector<int16_t> resample(const std::vector<int16_t>& in, int from_hz, int to_hz) {
    if (from_hz <= 0 || to_hz <= 0) throw RunError("resample", "rates must be positive");
    std::vector<float> floats(in.size());
    std::transform(in.begin(), in.end(), floats.begin(), [](int16_t s) { return static_cast<float>(s) / 32768.0f; });
    // Computed in double, so the product cannot overflow an integer: 100 samples from 44100 to
    // 16000 Hz give 36.28, hence 36.
    const size_t out_len = static_cast<size_t>(std::llround(static_cast<double>(in.size()) * to_hz / from_hz));
    std::vector<float> out(out_len + 1);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_LINEAR_PHASE, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    size_t made = 0;
    const soxr_error_t error = soxr_oneshot(from_hz, to_hz, 1, floats.data(), floats.size(), nullptr, out.data(),
                                            out.size(), &made, &io, &quality, &runtime);
    if (error != nullptr) {
        throw RunError("resample", std::to_string(from_hz) + " to " + std::to_string(to_hz) + " Hz: " + error);
    }
    std::vector<int16_t> result(out_len, 0);
    // If libsoxr makes fewer samples than out_len, the rest stay zero; an extra one is dropped.
    for (size_t i = 0; i < std::min(made, out_len); ++i) {
        const double v = std::round(static_cast<double>(out[i]) * 32768.0);
        // Clamped before the cast, which is undefined out of range: 1.0 scales to 32768 and
        // becomes 32767.
        result[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return result;
}

}  // namespace vox_eval
