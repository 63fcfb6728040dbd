/*
 * Keeps a sliding window of the reference signal and copies the current block out of it at a
 * chosen delay. create sizes the window and the fade table, so it comes first; a push then has to
 * come before the read_delayed that delivers the same block. When the delay changes, the start of
 * the block is cross-faded, so the output does not jump.
 */
#include "reference_delay_line.h"

#include <algorithm>
#include <cmath>

namespace refdelay {

void ReferenceDelayLine::create(int32_t max_delay_samples, size_t block_samples) {
    max_delay_ = max_delay_samples;
    block_ = block_samples;
    history_.assign(static_cast<size_t>(max_delay_samples) + block_samples, 0);
    fade_in_.resize(kCrossfadeSamples);
    for (size_t n = 0; n < kCrossfadeSamples; ++n) {
        // The half-sample offset makes the table symmetric: weights n and 255 - n add up to 1.
        const double phase = M_PI * (static_cast<double>(n) + 0.5) / static_cast<double>(kCrossfadeSamples);
        fade_in_[n] = static_cast<float>(0.5 - 0.5 * std::cos(phase));
    }
}

void ReferenceDelayLine::push(const int16_t* block) {
    std::copy(history_.begin() + static_cast<long>(block_), history_.end(), history_.begin());
    std::copy(block, block + block_, history_.end() - static_cast<long>(block_));
}

void ReferenceDelayLine::read_delayed(int32_t previous_delay_samples, int32_t delay_samples, int16_t* out) const {
    const int16_t* now = delayed_block(delay_samples);
    size_t n = 0;
    if (previous_delay_samples != delay_samples) {
        const int16_t* before = delayed_block(previous_delay_samples);
        for (; n < kCrossfadeSamples && n < block_; ++n) {
            const float w = fade_in_[n];
            const float mixed = (1.0f - w) * static_cast<float>(before[n]) + w * static_cast<float>(now[n]);
            out[n] = static_cast<int16_t>(std::lrint(std::clamp(mixed, -32768.0f, 32767.0f)));
        }
    }
    std::copy(now + n, now + block_, out + n);
}

void ReferenceDelayLine::reset() { std::fill(history_.begin(), history_.end(), int16_t{0}); }

}  // namespace refdelay
