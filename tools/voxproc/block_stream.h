// Runs a whole file through a block-processing library and keeps the output
// aligned with the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace voxproc {

class InputSound;
class OutputSound;
class Progress;

struct StreamShape {
    size_t block_samples;  // samples per library call
    size_t delay_samples;  // where the library's output lines up with its input
    // false: drop the first delay_samples of output and flush the tail with
    // silent blocks, so the output lines up with the input and has its length.
    // true: write the raw stream, the input length rounded up to whole blocks.
    bool keep_delay;
};

// Processes one block of block_samples: `in` from the main input, `ref` from
// the reference (nullptr without one), into `out`. Throws FileError on failure.
using BlockFn = std::function<void(const int16_t* in, const int16_t* ref, int16_t* out)>;

// What a run saw.
struct StreamCounts {
    size_t input_samples = 0;
    // Output samples at full scale (+-32767 or -32768) where the input sample
    // they line up with is not: where the library clamped its result.
    size_t clipped_samples = 0;
};

// Feeds `input` (and `reference`, padded with silence when shorter and cut at
// the input's length when longer) through `process` block by block, a last
// partial block padded with silence, and blocks of silence after it until
// every input sample has come out; writes the output. An input that turns
// out to hold no samples is a FileError.
StreamCounts run_stream(InputSound& input, InputSound* reference, OutputSound& output, const StreamShape& shape,
                        Progress& progress, const BlockFn& process);

}  // namespace voxproc
