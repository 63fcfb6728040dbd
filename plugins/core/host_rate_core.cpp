#include "host_rate_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "rate_conversion.h"

namespace voxplug {

std::string host_rate_fault(double rate_hz) {
    if (rate_hz >= kMinHostRateHz && rate_hz <= kMaxHostRateHz && rate_hz == std::floor(rate_hz)) return {};
    char text[160];
    std::snprintf(text, sizeof text, "runs at whole sample rates from %u to %u Hz, not %g Hz", kMinHostRateHz,
                  kMaxHostRateHz, rate_hz);
    return text;
}

// StreamConverter ----------------------------------------------------------

StreamConverter::~StreamConverter() { close(); }

void StreamConverter::close() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
    soxr_ = nullptr;
    to_drop_ = 0;
}

bool StreamConverter::open(uint32_t from_hz, uint32_t to_hz, std::string& error) {
    close();
    soxr_error_t failure = nullptr;
    soxr_ = vox::create_rate_converter(from_hz, to_hz, failure, to_drop_);
    if (soxr_ == nullptr) {
        error = "cannot convert " + std::to_string(from_hz) + " Hz to " + std::to_string(to_hz) +
                " Hz: " + (failure != nullptr ? failure : "libsoxr failed");
        return false;
    }
    return true;
}

void StreamConverter::step(const float* in, size_t count, size_t& used, float* out, size_t capacity, size_t& made) {
    used = 0;
    made = 0;
    if (soxr_ == nullptr || soxr_process(soxr_, in, count, &used, out, capacity, &made) != nullptr) {
        used = count;  // a failed converter gives silence (the latency keeps its timing)
        made = 0;
        return;
    }
    if (to_drop_ > 0) {
        const size_t drop = std::min(to_drop_, made);
        std::copy(out + drop, out + made, out);
        made -= drop;
        to_drop_ -= drop;
    }
}

namespace {

// The most a converter from `from_hz` to `to_hz` holds back, in output
// samples: the largest shortfall of its output against input * to / from
// over a second of silence fed a sample at a time (a DFT block lasts well
// under that), after the start-up second every converter has.
double measure_wait(uint32_t from_hz, uint32_t to_hz, std::string& error) {
    StreamConverter converter;
    if (!converter.open(from_hz, to_hz, error)) return 0.0;
    const float silence = 0.0f;
    std::vector<float> out(4096);
    double most = 0.0;
    uint64_t made_in_all = 0;
    for (uint64_t n = 1; n <= from_hz; ++n) {
        size_t used = 0, made = 0;
        converter.step(&silence, 1, used, out.data(), out.size(), made);
        made_in_all += made;
        while (made == out.size()) {
            converter.step(&silence, 0, used, out.data(), out.size(), made);
            made_in_all += made;
        }
        most = std::max(most, static_cast<double>(n) * to_hz / from_hz - static_cast<double>(made_in_all));
    }
    return most;
}

// Measured once per rate and process: every instance at a rate has the same.
std::pair<double, double> converter_waits(uint32_t rate_hz, std::string& error) {
    static std::mutex mutex;
    static std::map<uint32_t, std::pair<double, double>> measured;
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = measured.find(rate_hz);
    if (found != measured.end()) return found->second;
    const double down = measure_wait(rate_hz, kLibraryRateHz, error);
    const double up = measure_wait(kLibraryRateHz, rate_hz, error);
    if (error.empty()) measured[rate_hz] = {down, up};
    return {down, up};
}

}  // namespace

// HostRateCore -------------------------------------------------------------

HostRateCore::HostRateCore(const BlockStreamOps& ops, const StreamSettings& settings, bool with_reference,
                           double rate_hz)
    : core_(ops, settings), with_reference_(with_reference) {
    if (core_.ready()) set_rate(rate_hz);
}

bool HostRateCore::set_rate(double rate_hz) {
    error_ = host_rate_fault(rate_hz);
    if (!error_.empty()) return false;
    rate_hz_ = static_cast<uint32_t>(rate_hz);
    down_.close();
    down_ref_.close();
    up_.close();
    if (converting()) {
        const auto waits = converter_waits(rate_hz_, error_);
        down_wait_ = waits.first;
        up_wait_ = waits.second;
        if (error_.empty()) down_.open(rate_hz_, kLibraryRateHz, error_);
        if (error_.empty() && with_reference_) down_ref_.open(rate_hz_, kLibraryRateHz, error_);
        if (error_.empty()) up_.open(kLibraryRateHz, rate_hz_, error_);
        if (!error_.empty()) return false;
        // Converted output waits here for at most the latency and a piece.
        ring_.assign(max_latency_samples() + 2 * kHostPieceSamples + up_out_f_.size(), 0.0f);
        pristine_ = true;
    }
    core_.reset();
    start_stream();
    return true;
}

uint32_t HostRateCore::latency_for(uint32_t core_latency) const {
    // Two samples for the rounding of the converters' output counts.
    return static_cast<uint32_t>(std::ceil((down_wait_ + core_latency) * rate_hz_ / kLibraryRateHz + up_wait_)) + 2;
}

uint32_t HostRateCore::latency_samples(const BlockControls& controls) const {
    const uint32_t core_latency = core_.latency_samples(controls);
    if (!converting()) return core_latency;
    if (!aligned_) return latency_for(core_latency);
    const double moved = (static_cast<double>(core_latency) - aligned_core_latency_) * rate_hz_ / kLibraryRateHz;
    return static_cast<uint32_t>(static_cast<int64_t>(aligned_latency_) + std::llround(moved));
}

uint32_t HostRateCore::max_latency_samples() const {
    if (!converting()) return core_.max_latency_samples();
    return latency_for(core_.max_latency_samples()) + 1;
}

void HostRateCore::reset() {
    core_.reset();
    if (converting() && !pristine_ && ready()) {
        down_.open(rate_hz_, kLibraryRateHz, error_);
        if (with_reference_) down_ref_.open(rate_hz_, kLibraryRateHz, error_);
        up_.open(kLibraryRateHz, rate_hz_, error_);
        pristine_ = true;
    }
    start_stream();
}

void HostRateCore::end_input() {
    if (!converting() || input_end16_ != UINT64_MAX) return;
    // As libsoxr counts the output of a flushed stream (its second of
    // silence included), less that second.
    const double ratio = static_cast<double>(rate_hz_) / kLibraryRateHz;
    input_end16_ = static_cast<uint64_t>(static_cast<double>(host_in_ + rate_hz_) / ratio + 0.5) - kLibraryRateHz;
}

void HostRateCore::start_stream() {
    host_in_ = 0;
    input_end16_ = UINT64_MAX;
    library_in_ = 0;
    aligned_ = false;
    aligned_core_latency_ = 0;
    aligned_latency_ = 0;
    emitted_ = 0;
    late_samples_ = 0;
    owed_ = 0;
    ring_head_ = 0;
    ring_size_ = 0;
}

void HostRateCore::run_piece(const float* in, const float* ref, size_t frames, const BlockControls& controls) {
    pristine_ = false;
    for (;;) {
        size_t used = 0, made = 0;
        down_.step(in, frames, used, down_f_.data(), down_f_.size(), made);
        if (with_reference_) {
            // The same converter with the same counts: the same numbers come.
            size_t ref_used = 0, ref_made = 0;
            down_ref_.step(ref, frames, ref_used, down_ref_f_.data(), down_ref_f_.size(), ref_made);
            std::fill(down_ref_f_.begin() + static_cast<std::ptrdiff_t>(std::min(ref_made, made)),
                      down_ref_f_.begin() + static_cast<std::ptrdiff_t>(made), 0.0f);
            for (size_t i = 0; i < made; ++i) lib_ref_[i] = vox::round_to_int16(down_ref_f_[i] * 32768.0f);
        }
        for (size_t i = 0; i < made; ++i)
            lib_in_[i] = library_in_ + i < input_end16_ ? vox::round_to_int16(down_f_[i] * 32768.0f) : int16_t{0};
        if (made > 0) run_library(made, controls);
        in += used;
        ref += used;
        frames -= used;
        if (frames == 0 && made < down_f_.size()) break;
    }
}

void HostRateCore::run_library(size_t frames16, const BlockControls& controls) {
    if (!aligned_ && library_in_ + frames16 >= kBlockSamples) {
        // The first block runs now, with these controls: its alignment holds.
        aligned_ = true;
        aligned_core_latency_ = core_.latency_samples(controls);
        aligned_latency_ = latency_for(aligned_core_latency_);
        if (emitted_ > aligned_latency_) {
            late_samples_ += emitted_ - aligned_latency_;
            owed_ += emitted_ - aligned_latency_;
        }
    }
    core_.process(lib_in_.data(), with_reference_ ? lib_ref_.data() : static_cast<const int16_t*>(nullptr),
                  lib_out_.data(), frames16, controls);
    // The library's output from its alignment on is voxproc's 16 kHz stream.
    size_t first = frames16;
    if (aligned_ && library_in_ + frames16 > aligned_core_latency_)
        first = library_in_ >= aligned_core_latency_ ? 0 : static_cast<size_t>(aligned_core_latency_ - library_in_);
    library_in_ += frames16;
    const size_t count = frames16 - first;
    // Aligned output sample k is at library_in_ - count + i; after the input's
    // 16 kHz end voxproc has no more.
    const uint64_t aligned_from = library_in_ - count - aligned_core_latency_;
    for (size_t i = 0; i < count; ++i)
        up_in_f_[i] = aligned_from + i < input_end16_ ? static_cast<float>(lib_out_[first + i]) / 32768.0f : 0.0f;
    const float* next = up_in_f_.data();
    size_t left = count;
    for (;;) {
        size_t used = 0, made = 0;
        up_.step(next, left, used, up_out_f_.data(), up_out_f_.size(), made);
        for (size_t i = 0; i < made; ++i) {
            if (owed_ > 0) {
                --owed_;
            } else if (ring_size_ < ring_.size()) {
                ring_[(ring_head_ + ring_size_++) % ring_.size()] = up_out_f_[i];
            }
        }
        next += used;
        left -= used;
        if (left == 0 && made < up_out_f_.size()) break;
    }
}

void HostRateCore::take_output(float* out, size_t frames) {
    for (size_t i = 0; i < frames; ++i, ++emitted_) {
        if (!aligned_ || emitted_ < aligned_latency_) {
            out[i] = 0.0f;
        } else if (ring_size_ > 0) {
            out[i] = ring_[ring_head_];
            ring_head_ = (ring_head_ + 1) % ring_.size();
            --ring_size_;
        } else {
            // Late: silence in its place, and the sample it stood for is
            // dropped when it comes, so what follows keeps its time.
            out[i] = 0.0f;
            ++late_samples_;
            ++owed_;
        }
    }
}

}  // namespace voxplug
