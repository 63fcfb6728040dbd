/*
 * Runs a file through a block function at 16 kHz and writes the result at the file's own rate.
 * run_stream does the block work between a source and a sink; where the rates differ,
 * ConvertedSource resamples what is read and ConvertedSink what is written, each with its own
 * Resampler. The sink's finish() has to come after run_stream, since only then is the input's
 * sample count known and the output can be brought to that length. convert_rate uses the same
 * Resampler on a signal held in memory.
 */
#include "rate_stage.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "errors.h"
#include "progress.h"
#include "rate_conversion.h"
#include "sound_file.h"

namespace vox_host {
namespace {

// x * 32768, halves away from zero, saturated.
int16_t to_int16(float x) {
    const double scaled = static_cast<double>(x) * 32768.0;
    // Written as a negated comparison so that NaN lands here too and becomes 0. Both limits are
    // handled before lround, so the cast cannot overflow: 1.0 scales to 32768 and gives 32767.
    if (!(scaled > -32768.0)) return scaled != scaled ? 0 : -32768;
    if (scaled >= 32767.0) return 32767;
    return static_cast<int16_t>(std::lround(scaled));
}

// One libsoxr converter, float samples in and out.
class Resampler {
public:
    Resampler(int from_rate, int to_rate, const std::string& subject) : subject_(subject) {
        soxr_error_t error = nullptr;
        soxr_ = vox::create_rate_converter(static_cast<unsigned>(from_rate), static_cast<unsigned>(to_rate), error,
                                           to_drop_);
        if (soxr_ == nullptr) {
            throw FileError(subject_, "cannot convert " + std::to_string(from_rate) + " Hz to " +
                                          std::to_string(to_rate) + " Hz: " + soxr_strerror(error));
        }
    }
    ~Resampler() { soxr_delete(soxr_); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Converts `count` 16-bit samples and appends the result to `out`;
    // `in` == nullptr marks the end of the input and drains the filter.
    void convert(const int16_t* in, size_t count, std::vector<int16_t>& out) {
        // With a null `in`, count must be 0, since the loop below would read through it.
        floats_in_.resize(count);
        for (size_t i = 0; i < count; ++i) floats_in_[i] = static_cast<float>(in[i]) / 32768.0f;
        const float* next = in != nullptr ? floats_in_.data() : nullptr;
        size_t left = count;
        // One call may take only part of the input or fill the whole output chunk. With input, the
        // loop ends once all of it is used and the chunk was not filled, so no finished output is
        // left waiting; when draining, it ends at the first call that yields nothing.
        for (;;) {
            size_t used = 0, made = 0;
            floats_out_.resize(kChunk);
            const soxr_error_t error = soxr_process(soxr_, next, left, &used, floats_out_.data(), kChunk, &made);
            if (error != nullptr) throw FileError(subject_, std::string("sample-rate conversion failed: ") + error);
            // The converter's start-up silence first (rate_conversion.h).
            const size_t dropped = std::min(to_drop_, made);
            // The remainder carries over between chunks and calls. With 16000 to drop, three
            // chunks of 4096 go whole, then 3712 samples of the fourth, and its other 384 are
            // kept.
            to_drop_ -= dropped;
            for (size_t i = dropped; i < made; ++i) out.push_back(to_int16(floats_out_[i]));
            if (next != nullptr) {
                next += used;
                left -= used;
                if (left == 0 && made < kChunk) break;
            } else if (made == 0) {
                break;
            }
        }
    }

private:
    static constexpr size_t kChunk = 4096;
    std::string subject_;
    soxr_t soxr_ = nullptr;
    size_t to_drop_ = 0;
    std::vector<float> floats_in_, floats_out_;
};

// A source read at another rate: converted as it is read.
class ConvertedSource : public SampleSource {
public:
    ConvertedSource(InputSound& sound, int to_rate)
        : sound_(sound), resampler_(sound.sample_rate(), to_rate, sound.path()) {}

    // Converts blocks until `count` samples are pending or the input has ended. Returns how many
    // real samples were delivered; the rest of dst is zeroed.
    size_t read(int16_t* dst, size_t count) override {
        while (pending_.size() - taken_ < count && !drained_) {
            const size_t got = sound_.read(block_, kReadSamples);
            samples_read_ += got;
            resampler_.convert(block_, got, pending_);
            // A short block means the end of the file. 10000 samples arrive as 4096, 4096 and
            // 1808, and the third triggers the drain; a file of exactly 8192 ends on a read of 0.
            if (got < kReadSamples) {
                resampler_.convert(nullptr, 0, pending_);
                // Keeps later reads from feeding the converter after its end was flushed.
                drained_ = true;
            }
        }
        const size_t n = std::min(count, pending_.size() - taken_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), n, dst);
        std::fill(dst + n, dst + count, int16_t{0});
        taken_ += n;
        // The buffer is reset only when everything in it was handed out; until then taken_ marks
        // where the unread part starts.
        if (taken_ == pending_.size()) {
            pending_.clear();
            taken_ = 0;
        }
        return n;
    }

    // Samples read from the file so far.
    size_t samples_read() const { return samples_read_; }

private:
    static constexpr size_t kReadSamples = 4096;
    InputSound& sound_;
    Resampler resampler_;
    int16_t block_[kReadSamples] = {};
    std::vector<int16_t> pending_;
    size_t taken_ = 0;
    size_t samples_read_ = 0;
    bool drained_ = false;
};

// A sink written at another rate: converted as it is written, and at the
// end cut or padded to a length.
class ConvertedSink : public SampleSink {
public:
    ConvertedSink(OutputSound& sound, int from_rate, int to_rate, const std::string& subject)
        : sink_(sound), resampler_(from_rate, to_rate, subject) {}

    void write(const int16_t* src, size_t count) override {
        converted_.clear();
        resampler_.convert(src, count, converted_);
        put(converted_.data(), converted_.size());
    }

    // Drains the converter; with a `length`, writes exactly that many
    // samples in all, cut or padded with silence.
    void finish(const size_t* length) {
        // Set before the drain, so the limit applies to the drained tail; samples written earlier
        // cannot be taken back. With a length of 44100 and 44095 written, a drain of 9 has 5
        // written and 4 cut, while a drain of 3 is followed by 2 zeros.
        if (length != nullptr) limit_ = *length;
        converted_.clear();
        resampler_.convert(nullptr, 0, converted_);
        put(converted_.data(), converted_.size());
        if (length != nullptr && written_ < *length) {
            const std::vector<int16_t> silence(*length - written_, 0);
            sink_.write(silence.data(), silence.size());
            written_ = *length;
        }
    }

private:
    void put(const int16_t* src, size_t count) {
        // The inner min keeps the unsigned subtraction from wrapping when more than limit_ is
        // already written; n is then 0.
        const size_t n = std::min(count, limit_ - std::min(limit_, written_));
        sink_.write(src, n);
        written_ += n;
    }

    SoundSink sink_;
    Resampler resampler_;
    std::vector<int16_t> converted_;
    size_t written_ = 0;
    size_t limit_ = SIZE_MAX;
};

}  // namespace

FileStreamCounts run_file_stream(InputSound& input, InputSound* reference, OutputSound& output,
                                 const StreamShape& shape, bool native_rate, const std::string& label,
                                 const BlockFn& process) {
    const int rate = input.sample_rate();
    // Nothing is converted on this path, the reference included, so both files need the same rate
    // for their samples to line up.
    if (native_rate || rate == kProcessingRate) {
        Progress progress(label, input.frames(), rate);
        SoundSource source(input);
        SoundSink sink(output);
        std::unique_ptr<SoundSource> reference_source;
        if (reference != nullptr) reference_source = std::make_unique<SoundSource>(*reference);
        return {run_stream(source, reference_source.get(), sink, shape, progress, process), rate};
    }
    const int64_t frames = input.frames();
    // The bar counts samples at the processing rate, so the total is scaled: 441000 frames at
    // 44100 Hz become 160000. An unknown length stays negative and shows no bar.
    Progress progress(label, frames < 0 ? -1 : frames * kProcessingRate / rate, kProcessingRate);
    ConvertedSource source(input, kProcessingRate);
    std::unique_ptr<ConvertedSource> reference_source;
    // Converted from its own sample rate, which may differ from the input's here.
    if (reference != nullptr) reference_source = std::make_unique<ConvertedSource>(*reference, kProcessingRate);
    ConvertedSink sink(output, kProcessingRate, rate, input.path());
    const StreamCounts counts = run_stream(source, reference_source.get(), sink, shape, progress, process);
    // The input's length is known now: the aligned output has it exactly.
    const size_t length = source.samples_read();
    // With keep_delay there is no target length, so the drained stream is written without cutting
    // or padding.
    sink.finish(shape.keep_delay ? nullptr : &length);
    return {counts, kProcessingRate};
}

std::vector<int16_t> convert_rate(const std::vector<int16_t>& samples, int from_rate, int to_rate,
                                  const std::string& subject) {
    if (from_rate == to_rate || samples.empty()) return samples;
    Resampler resampler(from_rate, to_rate, subject);
    std::vector<int16_t> converted;
    resampler.convert(samples.data(), samples.size(), converted);
    // Without this flush the last samples would stay inside the filter and the result would come
    // out short.
    resampler.convert(nullptr, 0, converted);
    return converted;
}

}  // namespace vox_host
