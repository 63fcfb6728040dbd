// The reference's history and its delayed copy. The history holds the last
// max_delay + block samples, the current block last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace refdelay {

// A change of delay fades from the old delayed reference to the new one over
// this many samples (16 ms at 16 kHz) with a raised cosine.
constexpr size_t kCrossfadeSamples = 256;

class ReferenceDelayLine {
public:
    // Allocates; the only call that does.
    void create(int32_t max_delay_samples, size_t block_samples);

    // Appends a block of the reference (the oldest block drops out).
    void push(const int16_t* block);

    // The current block delayed by `delay_samples`, fading in from
    // `previous_delay_samples` when they differ. Both within 0..max_delay.
    void read_delayed(int32_t previous_delay_samples, int32_t delay_samples, int16_t* out) const;

    void reset();

private:
    // history_[max_delay_ + n] is sample n of the current block.
    const int16_t* delayed_block(int32_t delay_samples) const { return history_.data() + max_delay_ - delay_samples; }

    int32_t max_delay_ = 0;
    size_t block_ = 0;
    std::vector<int16_t> history_;
    std::vector<float> fade_in_;  // kCrossfadeSamples weights rising from 0 to 1
};

}  // namespace refdelay
