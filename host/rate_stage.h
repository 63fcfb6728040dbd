// The sample-rate stage of an offline host's file stream. The libraries work
// at 16 kHz (the rate the voices are tuned for and the networks trained at),
// so a file at another rate is converted to 16 kHz on the way in and the
// result back to the file's rate on the way out, with libsoxr as every host
// converts (rate_conversion.h: its high-quality linear-phase filter, the band
// kept to 7.7 kHz, a second of silence first whose output is dropped).
//
// libsoxr trims its filter's delay itself: its output is aligned with its
// input, and with the end of input flushed it has the input's length times
// the rate ratio (rounded). The stage keeps the libraries' own alignment at
// 16 kHz and cuts or pads the converted result to the input's length, so the
// output lines up with the input and has its length at any rate. A reference
// signal is converted the same way. Conversions round to 16 bits halves away
// from zero, saturated. soxr's output does not depend on how its input is
// split, so the Python package, which converts a whole signal at once, gets
// the same samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aligned_stream.h"
#include "sound_file.h"

namespace vox_host {

constexpr int kProcessingRate = 16000;

// What a file stream saw: run_stream's counts, in samples at the rate the
// library ran at.
struct FileStreamCounts {
    StreamCounts stream;
    int processing_rate;
};

// Runs a file stream as run_stream does, converted to the processing rate and
// back unless `native_rate` is set or the file is at that rate already. With
// keep_delay the raw 16 kHz stream is converted back whole. Shows a progress
// bar labelled `label`. Throws FileError.
FileStreamCounts run_file_stream(InputSound& input, InputSound* reference, OutputSound& output,
                                 const StreamShape& shape, bool native_rate, const std::string& label,
                                 const BlockFn& process);

// A whole signal converted from `from_rate` to `to_rate` as the stage
// converts a file (the end flushed through; libsoxr's own delay trimmed, so
// the result is aligned with the input). `subject` names it in a FileError.
std::vector<int16_t> convert_rate(const std::vector<int16_t>& samples, int from_rate, int to_rate,
                                  const std::string& subject);

}  // namespace vox_host
