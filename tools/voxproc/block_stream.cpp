#include "block_stream.h"

#include <algorithm>
#include <vector>

#include "progress.h"
#include "sound_file.h"

namespace voxproc {

size_t SoundSource::read(int16_t* dst, size_t count) { return sound_.read(dst, count); }

void SoundSink::write(const int16_t* src, size_t count) { sound_.write(src, count); }

void run_stream(InputSound& input, InputSound* reference, OutputSound& output, const StreamShape& shape,
                Progress& progress, const BlockFn& process) {
    SoundSource source(input);
    SoundSink sink(output);
    if (reference == nullptr) {
        run_stream(source, nullptr, sink, shape, progress, process);
        return;
    }
    SoundSource reference_source(*reference);
    run_stream(source, &reference_source, sink, shape, progress, process);
}

void run_stream(SampleSource& input, SampleSource* reference, SampleSink& output, const StreamShape& shape,
                Progress& progress, const BlockFn& process) {
    const size_t block = shape.block_samples;
    std::vector<int16_t> in(block), ref(block), out(block);
    // Positions count samples of the library's output stream; output position
    // p holds input sample p - delay_samples.
    const size_t first_written = shape.keep_delay ? 0 : shape.delay_samples;
    size_t input_samples = 0;
    size_t produced = 0;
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
        process(in.data(), reference != nullptr ? ref.data() : nullptr, out.data());
        const size_t start = produced;
        produced += block;
        // Write output positions [first_written, last) of this block; the last
        // position owed is known once the input has ended.
        size_t last = produced;
        if (ended && !shape.keep_delay) last = std::min(last, input_samples + shape.delay_samples);
        const size_t from = std::max(start, first_written);
        if (last > from) output.write(out.data() + (from - start), last - from);
        progress.update(static_cast<int64_t>(std::min(produced, input_samples)));
    }
}

}  // namespace voxproc
