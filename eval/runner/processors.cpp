/*
 * Fits the noise suppressor and the echo canceller to the block interface that the runner drives.
 * The factories at the end choose a class, whose constructor opens the library on the caller's
 * engine; process then passes one block at a time, and the destructor closes the library again. A
 * failed open or block call is turned into a RunError.
 */
#include "processors.h"

#include <string>

#include "echo_canceller.h"
#include "errors.h"
#include "noise_suppressor.h"

namespace vox_eval {
namespace {

// The designed entry points take no handle: what the open call sets up is held by the library, and
// this object keeps only the path and the mix. Two of these alive together could not be told apart
// by their calls, and the first destroyed would close for both.
class NoiseSuppressor : public Processor {
public:
    NoiseSuppressor(NnEngine* engine, NoisePath path, unsigned mix) : path_(path), mix_(mix) {
        // A throw here leaves the object unconstructed, so its destructor does not run and
        // audio_net_close follows only an open that returned 0.
        if (audio_net_ns_open(engine, 0, 0, 0, 0, 0) != 0) {
            throw RunError("noise suppressor", "audio_net_ns_open failed (its report is above)");
        }
    }
    ~NoiseSuppressor() override { audio_net_close(); }
    int block_samples() const override { return NS_BLOCK_SAMPLES; }
    int delay_samples() const override { return NS_DELAY_SAMPLES; }
    // The second argument, the reference block, has no use in noise suppression and is ignored.
    // Samples are 16-bit on both paths; the path picks only the entry point.
    void process(const int16_t* in, const int16_t*, int16_t* out) override {
        const int status =
            path_ == NoisePath::int16 ? audio_net_ns_prcess(in, out, mix_) : audio_net_ns_prcess_float32(in, out, mix_);
        if (status != 0) throw RunError("noise suppressor", "a block call failed (its report is above)");
    }

private:
    NoisePath path_;
    unsigned mix_;
};

// The full synthesis exists only in the instance API.
class NoiseInstance : public Processor {
public:
    NoiseInstance(NnEngine* engine, NoisePath path, int synthesis, unsigned mix) : path_(path), mix_(mix) {
        NsStatus status = NS_OK;
        ns_ = ns_create(engine, 0, 0, 0, 0, 0, synthesis, &status);
        // The returned pointer decides success; status only supplies the number for the message.
        if (ns_ == nullptr) {
            throw RunError("noise suppressor", "ns_create failed with status " + std::to_string(status));
        }
    }
    ~NoiseInstance() override { ns_destroy(ns_); }
    int block_samples() const override { return NS_BLOCK_SAMPLES; }
    int delay_samples() const override { return NS_DELAY_SAMPLES; }
    void process(const int16_t* in, const int16_t*, int16_t* out) override {
        const NsStatus status = path_ == NoisePath::int16 ? ns_process_block(ns_, in, out, mix_)
                                                          : ns_process_block_float32(ns_, in, out, mix_);
        if (status != NS_OK) {
            throw RunError("noise suppressor", "a block call failed with status " + std::to_string(status));
        }
    }

private:
    NsInstance* ns_ = nullptr;
    NoisePath path_;
    unsigned mix_;
};

// Here the reference block is needed: it must cover the same samples as the microphone block.
class EchoCanceller : public Processor {
public:
    explicit EchoCanceller(NnEngine* engine) {
        if (audio_net_aec_open(engine, 0, 0, 0, 0, 0) != 0) {
            throw RunError("echo canceller", "audio_net_aec_open failed (its report is above)");
        }
    }
    ~EchoCanceller() override { audio_net_aec_close(); }
    int block_samples() const override { return AEC_BLOCK_SAMPLES; }
    int delay_samples() const override { return AEC_DELAY_SAMPLES; }
    void process(const int16_t* mic, const int16_t* ref, int16_t* out) override {
        if (audio_net_aec_prcess(mic, ref, out) != 0) {
            throw RunError("echo canceller", "a block call failed (its report is above)");
        }
    }
};

}  // namespace

std::unique_ptr<Processor> make_noise_suppressor(NnEngine* engine, NoisePath path, vox::Synthesis synthesis,
                                                 unsigned mix_percent) {
    // Any value other than full takes the entry points without a synthesis argument.
    if (synthesis == vox::Synthesis::full) {
        return std::make_unique<NoiseInstance>(engine, path, vox::ns_synthesis(synthesis), mix_percent);
    }
    return std::make_unique<NoiseSuppressor>(engine, path, mix_percent);
}

std::unique_ptr<Processor> make_echo_canceller(NnEngine* engine) { return std::make_unique<EchoCanceller>(engine); }

}  // namespace vox_eval
