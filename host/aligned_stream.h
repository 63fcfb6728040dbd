// The offline hosts' one rule for running a signal through a block-processing
// library: aligned, flushed, at the input's length. The first delay_samples
// of output are dropped, silent blocks follow the input until every input
// sample has come out, and the output has the input's length. A reference
// (the echo canceller's) is read beside the input block for block, the
// flush included, and padded with silence once it has ended: a longer one
// goes on beside the flush as it does in a streaming host (plugins/), and
// what it holds beyond that is never read.
// The stream reads from a sample source and writes to a sample sink: a sound
// file (sound_file.h), a sample-rate conversion in front of one
// (rate_stage.h), or a whole signal in memory (run_aligned).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vox_host {

class Progress;

struct StreamShape {
    size_t block_samples;  // samples per library call
    size_t delay_samples;  // where the library's output lines up with its input
    // false: drop the first delay_samples of output and flush the tail with
    // silent blocks, so the output lines up with the input and has its length.
    // true: write the raw stream, the input length rounded up to whole blocks.
    bool keep_delay;
};

// Samples read in order: read() gives up to `count` samples, fills the rest
// of the `count` places with silence and returns the number read (less than
// `count` only at the end). Throws FileError.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    virtual size_t read(int16_t* dst, size_t count) = 0;
};

// Samples written in order. Throws FileError.
class SampleSink {
public:
    virtual ~SampleSink() = default;
    virtual void write(const int16_t* src, size_t count) = 0;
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

// Feeds `input` (and `reference`, block for block beside it, padded with
// silence when it ends first) through `process` block by block, a last
// partial block padded with silence, and blocks of silence after it until
// every input sample has come out; writes the output.
StreamCounts run_stream(SampleSource& input, SampleSource* reference, SampleSink& output, const StreamShape& shape,
                        Progress& progress, const BlockFn& process);

// A block-processing library or peer as one object: its block size, where
// its output lines up with its input, and its block call (`ref` nullptr
// without a reference). process() throws FileError.
class BlockProcessor {
public:
    virtual ~BlockProcessor() = default;
    virtual int block_samples() const = 0;
    virtual int delay_samples() const = 0;
    virtual void process(const int16_t* in, const int16_t* ref, int16_t* out) = 0;
};

// A whole signal in memory run the same way: the aligned output, of the
// length of `input`.
std::vector<int16_t> run_aligned(const std::vector<int16_t>& input, const std::vector<int16_t>* reference,
                                 size_t block_samples, size_t delay_samples, const BlockFn& process);
std::vector<int16_t> run_aligned(BlockProcessor& processor, const std::vector<int16_t>& input,
                                 const std::vector<int16_t>* reference);

}  // namespace vox_host
