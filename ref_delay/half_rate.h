// Halves the sample rate for the estimator: a linear-phase low-pass below a
// quarter of the rate (windowed sinc), then every second sample. The
// correlation then costs half as much, and lags are still resolved to a
// sample of the full rate by interpolating the peak. Both signals pass the
// same filter, so its delay cancels in the lag between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace refdelay {

class HalfRate {
public:
    static constexpr size_t kTaps = 31;

    // Allocates; the only call that does.
    void create(size_t block_samples);
    // `block_samples` samples in, half as many out; the filter's history runs
    // on from the previous block.
    void process(const int16_t* in, double* out);
    void reset();

private:
    size_t block_ = 0;
    std::vector<double> taps_;
    std::vector<double> extended_;  // kTaps - 1 samples of history, then the block
};

}  // namespace refdelay
