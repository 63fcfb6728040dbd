// How every host converts between its rate and the libraries' 16 kHz: voxproc
// (whole files) and the plug-ins (streams) make their libsoxr converters
// here, so both keep the same band; the Python package sets the same two
// numbers (python/voicekit/_resample.py), and its tests compare it with voxproc.
//
// libsoxr's high-quality (20-bit) linear-phase filter on float samples, one
// thread, with two changes from its defaults:
//  - the passband reaches 0.958 of 8 kHz: a 48 kHz -> 16 kHz -> 48 kHz round
//    trip is within 0.1 dB up to 7.72 kHz (1 dB: 7.76 kHz; the default
//    passband, 0.914, lost 0.1 dB at 7.42 kHz), which the networks, trained
//    on noise that reaches 8 kHz, need. The stopband still begins at 8 kHz:
//    nothing aliases.
//  - a smaller "large DFT" size (2^8): libsoxr then takes DFTs of 1.7 to 3.4
//    times the filter's length instead of 3.4 to 6.8 times, the same filter
//    and quality with half the delay a stream sees, since a converter gives
//    its output a DFT block at a time. At 0.958 the filter still fits the
//    smaller DFT; from about 0.959 on both double.
//
// Every converter starts with a second of silence, whose output (exactly
// to_hz samples) its user drops as it comes. libsoxr grows its buffers as a
// stream's first second passes through it; a plug-in's must have their size
// before the audio comes, and the silence, handed over whole, gives them
// that. voxproc and Python start the same way so that their conversion stays
// the plug-ins' to the bit: libsoxr's output depends on where its DFT blocks
// lie in the stream (by float rounding), and at 44.1 kHz on the phase of its
// interpolator (by up to a few 16-bit steps), both moved by the silence.
#pragma once

#include <soxr.h>

#include <cstddef>
#include <vector>

namespace vox {

constexpr double kConverterPassbandEnd = 0.958;  // of the lower rate's Nyquist frequency
constexpr unsigned kConverterLog2LargeDft = 8;

// A libsoxr converter for one channel of float samples between whole rates,
// with its second of silence in; `to_drop` gets the number of samples of its
// output still to drop (of the to_hz the silence gives). nullptr with
// libsoxr's reason in `error`. Allocates.
inline soxr_t create_rate_converter(unsigned from_hz, unsigned to_hz, soxr_error_t& error, size_t& to_drop) {
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_LINEAR_PHASE, 0);
    quality.passband_end = kConverterPassbandEnd;
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_large_dft_size = kConverterLog2LargeDft;
    error = nullptr;
    soxr_t soxr = soxr_create(from_hz, to_hz, 1, &error, nullptr, &quality, &runtime);
    if (soxr == nullptr || error != nullptr) {
        if (soxr != nullptr) soxr_delete(soxr);
        return nullptr;
    }
    // Handed over in one call (no `idone`): libsoxr takes all of it at once.
    const std::vector<float> silence(from_hz, 0.0f);
    std::vector<float> out(to_hz + 4096u);
    to_drop = to_hz;
    size_t made = 0;
    error = soxr_process(soxr, silence.data(), silence.size(), nullptr, out.data(), out.size(), &made);
    while (error == nullptr && made > 0) {
        to_drop -= made < to_drop ? made : to_drop;
        error = soxr_process(soxr, silence.data(), 0, nullptr, out.data(), out.size(), &made);
    }
    if (error != nullptr) {
        soxr_delete(soxr);
        return nullptr;
    }
    return soxr;
}

}  // namespace vox
