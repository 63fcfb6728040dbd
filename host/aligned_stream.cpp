#include "aligned_stream.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "progress.h"

namespace vox_host {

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
        // The reference goes on beside the flush (silence once it has
        // ended), as a streaming host pairs the latency's silence with what
        // follows of the reference.
        if (reference != nullptr) reference->read(ref.data(), block);
        if (ended) {
            // Everything owed: the rounded-up raw stream, or every input
            // sample after the delay (nothing at all for an empty input).
            const size_t owed = shape.keep_delay     ? (input_samples + block - 1) / block * block
                                : input_samples == 0 ? 0
                                                     : input_samples + shape.delay_samples;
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

namespace {

// A signal in memory as a source, and a sink that collects one.
class SignalSource : public SampleSource {
public:
    explicit SignalSource(const std::vector<int16_t>& signal) : signal_(signal) {}
    size_t read(int16_t* dst, size_t count) override {
        const size_t n = std::min(count, signal_.size() - taken_);
        std::copy_n(signal_.begin() + static_cast<std::ptrdiff_t>(taken_), n, dst);
        std::fill(dst + n, dst + count, int16_t{0});
        taken_ += n;
        return n;
    }

private:
    const std::vector<int16_t>& signal_;
    size_t taken_ = 0;
};

class SignalSink : public SampleSink {
public:
    void write(const int16_t* src, size_t count) override { signal.insert(signal.end(), src, src + count); }
    std::vector<int16_t> signal;
};

}  // namespace

std::vector<int16_t> run_aligned(const std::vector<int16_t>& input, const std::vector<int16_t>* reference,
                                 size_t block_samples, size_t delay_samples, const BlockFn& process) {
    SignalSource source(input);
    std::unique_ptr<SignalSource> reference_source;
    if (reference != nullptr) reference_source = std::make_unique<SignalSource>(*reference);
    SignalSink sink;
    Progress no_progress("", -1, 0);
    run_stream(source, reference_source.get(), sink, {block_samples, delay_samples, false}, no_progress, process);
    return std::move(sink.signal);
}

std::vector<int16_t> run_aligned(BlockProcessor& processor, const std::vector<int16_t>& input,
                                 const std::vector<int16_t>* reference) {
    return run_aligned(
        input, reference, static_cast<size_t>(processor.block_samples()),
        static_cast<size_t>(processor.delay_samples()),
        [&processor](const int16_t* in, const int16_t* ref, int16_t* out) { processor.process(in, ref, out); });
}

}  // namespace vox_host
