#include "block_stream.h"

#include <algorithm>
#include <vector>

#include "progress.h"
#include "sound_file.h"

namespace voxproc {

namespace {

bool at_full_scale(int16_t sample) { return sample >= 32767 || sample <= -32767; }

// Output samples at full scale whose input sample is not: what the library
// clamped (a full-scale input that comes back full scale is not counted).
size_t count_clipped(const int16_t* out, const int16_t* aligned_in, size_t count) {
    size_t clipped = 0;
    for (size_t i = 0; i < count; ++i) clipped += at_full_scale(out[i]) && !at_full_scale(aligned_in[i]);
    return clipped;
}

}  // namespace

size_t SoundSource::read(int16_t* dst, size_t count) { return sound_.read(dst, count); }

void SoundSink::write(const int16_t* src, size_t count) { sound_.write(src, count); }

StreamCounts run_stream(InputSound& input, InputSound* reference, OutputSound& output, const StreamShape& shape,
                        Progress& progress, const BlockFn& process) {
    SoundSource source(input);
    SoundSink sink(output);
    if (reference == nullptr) return run_stream(source, nullptr, sink, shape, progress, process);
    SoundSource reference_source(*reference);
    return run_stream(source, &reference_source, sink, shape, progress, process);
}

StreamCounts run_stream(SampleSource& input, SampleSource* reference, SampleSink& output, const StreamShape& shape,
                        Progress& progress, const BlockFn& process) {
    const size_t block = shape.block_samples;
    std::vector<int16_t> in(block), ref(block), out(block);
    // The input the current block's output lines up with: out[i] carries
    // aligned_in[i], the input delay_samples earlier (silence before the
    // start and after the end).
    std::vector<int16_t> aligned_in(shape.delay_samples + block, 0);
    // Positions count samples of the library's output stream; output position
    // p holds input sample p - delay_samples.
    const size_t first_written = shape.keep_delay ? 0 : shape.delay_samples;
    size_t input_samples = 0;
    size_t produced = 0;
    size_t clipped = 0;
    bool ended = false;
    for (;;) {
        size_t got = 0;
        if (!ended) {
            got = input.read(in.data(), block);
            ended = got < block;
        } else {
            std::fill(in.begin(), in.end(), int16_t{0});
        }
        input_samples += got;
        if (reference != nullptr) reference->read(ref.data(), block);  // silence once it has ended
        if (ended) {
            // Everything owed: the rounded-up raw stream, or every input
            // sample after the delay (nothing at all for an empty input).
            const size_t owed = shape.keep_delay ? (input_samples + block - 1) / block * block
                                : input_samples == 0 ? 0 : input_samples + shape.delay_samples;
            if (produced >= owed) break;
        }
        std::copy(aligned_in.begin() + static_cast<long>(block), aligned_in.end(), aligned_in.begin());
        std::copy(in.begin(), in.end(), aligned_in.end() - static_cast<long>(block));
        process(in.data(), reference != nullptr ? ref.data() : nullptr, out.data());
        const size_t start = produced;
        produced += block;
        // Write output positions [first_written, last) of this block; the last
        // position owed is known once the input has ended.
        size_t last = produced;
        if (ended && !shape.keep_delay) last = std::min(last, input_samples + shape.delay_samples);
        const size_t from = std::max(start, first_written);
        if (last > from) {
            output.write(out.data() + (from - start), last - from);
            clipped += count_clipped(out.data() + (from - start), aligned_in.data() + (from - start), last - from);
        }
        progress.update(static_cast<int64_t>(std::min(produced, input_samples)));
    }
    return {input_samples, clipped};
}

}  // namespace voxproc
