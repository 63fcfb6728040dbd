/*
 * Runs one sound file through the voice changer, the noise suppressor or the echo canceller. A
 * single channel normally goes through library entry points that take no handle, except that full
 * noise synthesis uses an instance; a multichannel input, or one with instances_only set, goes
 * channel by channel through run_each_channel with a fresh instance each time. On both paths
 * run_file_stream drives the blocks and a lambda hands each one to the library. A thrown FileError
 * skips commit(), which runs once after the last block, and the warnings follow it.
 */
#include "commands.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "echo_canceller.h"
#include "errors.h"
#include "host/aligned_stream.h"
#include "host/engine_source.h"
#include "host/rate_stage.h"
#include "host/sound_file.h"
#include "noise_suppressor.h"
#include "voice_changer.h"

namespace voxproc {

using vox_host::EngineNetwork;
using vox_host::EngineSource;
using vox_host::FileStreamCounts;
using vox_host::InputSound;
using vox_host::kProcessingRate;
using vox_host::OutputSound;
using vox_host::run_file_stream;
using vox_host::StreamCounts;
using vox_host::StreamShape;
using vox::Synthesis;
namespace {

// The libraries write their own report of a failure to standard output.
std::string failed_call(const char* function) {
    return std::string(function) + " failed (the library's report is on standard output)";
}

// "built-in neutral engine", or "engine <file>".
std::string engine_label(const EngineSource& engine) {
    return engine.name() == EngineSource::kBuiltInName ? engine.name() : "engine " + engine.name();
}

// first_sample is the caller's running count of samples already handed to the library, starting at
// 0: when the third block fails it is two block lengths.
std::string failed_block(const char* function, size_t first_sample, const EngineSource& engine) {
    return std::string(function) + " failed on the block from sample " + std::to_string(first_sample) + " with the " +
           engine_label(engine) + " (the library's report is on standard output)";
}

// Keeps a network open for the length of a run. close() is the checked end of
// a successful run; an error leaves the destructor to close it quietly.
class OpenNetwork {
public:
    // Construct this only after the matching open call has succeeded, because the destructor
    // closes without asking. The name is kept as a bare pointer, so it must outlive the object;
    // the callers pass string literals.
    OpenNetwork(int (*close_fn)(), const char* close_name) : close_fn_(close_fn), close_name_(close_name) {}
    ~OpenNetwork() {
        // The status is dropped because this can run while an exception is unwinding, where a
        // second throw would end the program.
        if (open_) close_fn_();
    }
    void close(const std::string& subject) {
        // Cleared before the call, so that when the throw below unwinds, the destructor does not
        // close the network a second time.
        open_ = false;
        if (close_fn_() != 0) throw FileError(subject, std::string(close_name_) + " failed");
    }

private:
    int (*close_fn_)();
    const char* close_name_;
    bool open_ = true;
};

// One line on stderr per thing the user should know about a run that
// succeeded: an input shorter than its header says, clipped output.
void report(const InputSound& input, const InputSound* reference, const std::string& output,
            const FileStreamCounts& counts) {
    // The reference is null for the commands that have none; the null test below skips it.
    for (const InputSound* sound : {&input, reference}) {
        int64_t declared = 0, found = 0;
        if (sound != nullptr && sound->truncated(&declared, &found)) {
            print_error_line(sound->path(), "warning: truncated: its header declares " + std::to_string(declared) +
                                                " frames, " + std::to_string(found) + " are there; processed those");
        }
    }
    // Counted where the library clamped: at the rate it ran at.
    const StreamCounts& stream = counts.stream;
    // Truncation warnings are already out by now, so returning here only leaves out the clipping
    // line.
    if (stream.clipped_samples == 0) return;
    // The rate is named only when it differs from the file's, since the sample counts then do not
    // match the file's own. A 48000 Hz file processed at 16000 Hz gets " at 16000 Hz (the
    // library's rate)"; a 16000 Hz file gets nothing.
    const std::string rate = counts.processing_rate == input.sample_rate()
                                 ? std::string()
                                 : " at " + std::to_string(counts.processing_rate) + " Hz (the library's rate)";
    print_error_line(output, "warning: " + std::to_string(stream.clipped_samples) + " of " +
                                 std::to_string(stream.input_samples) + " samples" + rate +
                                 " at full scale (+-32767), clipped");
}

}  // namespace

namespace {

// The input, with every channel to be processed one by one unless --channel
// picks one (a mono file is then its one channel).
InputSound open_input(const FileOptions& options) {
    return InputSound(options.input, options.channel == 0 ? vox_host::kEachChannel : options.channel, "--channel",
                      options.raw_rate);
}

// With channel 0, a stereo input gives true and a mono one false. A picked channel gives false
// whatever the file holds, unless instances_only forces the instance path.
bool each_channel(const FileOptions& options, const InputSound& input) {
    return options.instances_only || (options.channel == 0 && input.channels() > 1);
}

// Label "ns" for channel 2 of 3 becomes "ns (channel 2 of 3)"; with one channel it stays "ns".
std::string channel_label(const std::string& label, int channel, int channels) {
    if (channels == 1) return label;
    return label + " (channel " + std::to_string(channel) + " of " + std::to_string(channels) + ")";
}

// Runs `run_channel(channel, output)` on each channel of `input` in turn, each
// through its own instance, into one output with the input's channels.
template <typename RunChannel>
void run_each_channel(InputSound& input, const InputSound* reference, const std::string& output_name,
                      const RunChannel& run_channel) {
    // One output serves all the channels, so a failure in a later channel leaves the whole file
    // uncommitted, including channels already done.
    OutputSound output(output_name, input.sample_rate(), input.channels());
    FileStreamCounts total{};
    for (int channel = 1; channel <= input.channels(); ++channel) {
        // Channels are numbered from 1. The selection must come before run_channel, whose lambda
        // reads from this same input object.
        input.select_channel(channel);
        const FileStreamCounts counts = run_channel(channel, output);
        // The rate is overwritten rather than summed: the channels share one file and one set of
        // options. The sample counts below are summed, so two channels of 16000 samples are
        // reported as 32000.
        total.processing_rate = counts.processing_rate;
        total.stream.input_samples += counts.stream.input_samples;
        total.stream.clipped_samples += counts.stream.clipped_samples;
        // Called after every channel, the last one included, before the commit.
        output.next_channel();
    }
    output.commit();
    report(input, reference, output_name, total);
}

// The delay depends on the effect, so it is asked of the library by name and put in the shape once
// for all the channels.
void run_vc_each_channel(const VcOptions& options, InputSound& input) {
    const size_t delay = static_cast<size_t>(vc_voice_delay_samples(options.effect.c_str()));
    const StreamShape shape{VC_BLOCK_SAMPLES, delay, options.keep_delay};
    const char* effect = options.effect.c_str();
    run_each_channel(input, nullptr, options.output, [&](int channel, OutputSound& output) {
        // A new instance per channel keeps one voice's state out of the next. The deleter frees it
        // also when a block throws, and unique_ptr does not call it on null.
        const std::unique_ptr<VcInstance, void (*)(VcInstance*)> vc(vc_create(), vc_destroy);
        if (vc == nullptr) throw FileError(options.input, "vc_create failed");
        return run_file_stream(input, nullptr, output, shape, options.native_rate,
                               channel_label("vc " + options.effect, channel, input.channels()),
                               [&](const int16_t* in, const int16_t*, int16_t* out) {
                                   const VcStatus status = vc_process_block(vc.get(), in, out, effect);
                                   if (status != VC_OK) {
                                       throw FileError(options.input, std::string("vc_process_block failed: ") +
                                                                          vc_status_string(status));
                                   }
                               });
    });
}

}  // namespace

// The per-channel path leaves before vc_init, which only the handle-free vc_process below is
// preceded by. The output is opened after vc_init succeeds.
void run_vc(const VcOptions& options) {
    InputSound input = open_input(options);
    if (each_channel(options, input)) return run_vc_each_channel(options, input);
    if (vc_init() != 0) throw FileError(options.input, "vc_init failed");
    OutputSound output(options.output, input.sample_rate());
    const size_t delay = static_cast<size_t>(vc_voice_delay_samples(options.effect.c_str()));
    const StreamShape shape{VC_BLOCK_SAMPLES, delay, options.keep_delay};
    // The pointer borrows from options.effect, which stays unchanged and alive until the stream
    // has finished.
    const char* effect = options.effect.c_str();
    const FileStreamCounts counts =
        run_file_stream(input, nullptr, output, shape, options.native_rate, "vc " + options.effect,
                        [effect](const int16_t* in, const int16_t*, int16_t* out) { vc_process(in, out, effect); });
    output.commit();
    report(input, nullptr, options.output, counts);
}

namespace {

// The designed synthesis runs through the designed entry points (the
// library's built-in stream), bit for bit what a device gets from them.
FileStreamCounts run_ns_designed(const NsOptions& options, InputSound& input, OutputSound& output,
                                 const EngineSource& engine) {
    const auto& v = options.engine_values;
    // The five engine values go to the library in order and unaltered.
    if (audio_net_ns_open(engine.engine(), v[0], v[1], v[2], v[3], v[4]) != 0) {
        throw FileError(engine.name(), failed_call("audio_net_ns_open"));
    }
    // Declared after the open succeeded. The engine belongs to the caller, so it is still alive
    // when the network closes, on success or on a throw.
    OpenNetwork network(audio_net_close, "audio_net_close");
    const StreamShape shape{NS_BLOCK_SAMPLES, NS_DELAY_SAMPLES, options.keep_delay};
    const unsigned mix = options.mix_percent;
    const bool float32 = options.float32;
    const char* block_fn = float32 ? "audio_net_ns_prcess_float32" : "audio_net_ns_prcess";
    // Lives outside the lambda and is captured by reference, so the count carries on from block to
    // block.
    size_t block_start = 0;
    const FileStreamCounts counts = run_file_stream(
        input, nullptr, output, shape, options.native_rate, "ns", [&](const int16_t* in, const int16_t*, int16_t* out) {
            // Both variants take and give 16-bit samples here; float32 only chooses the entry
            // point.
            const int status = float32 ? audio_net_ns_prcess_float32(in, out, mix) : audio_net_ns_prcess(in, out, mix);
            if (status != 0) throw FileError(options.input, failed_block(block_fn, block_start, engine));
            block_start += shape.block_samples;
        });
    // Closing before the return lets a failed close throw while the caller has not yet committed
    // the output.
    network.close(engine.name());
    return counts;
}

// The full synthesis runs through an instance of the instance API, the only
// interface that has it.
// Each channel of a multichannel input runs through an instance of its own,
// of either synthesis.
FileStreamCounts run_ns_instance(const NsOptions& options, InputSound& input, OutputSound& output,
                                 const EngineSource& engine, NsSynthesis synthesis, const std::string& label) {
    const auto& v = options.engine_values;
    NsStatus status = NS_OK;
    // A null result is explained by status, which ns_create fills through its last argument. The
    // instance is destroyed when this function ends, before the caller's engine.
    const std::unique_ptr<NsInstance, void (*)(NsInstance*)> ns(
        ns_create(engine.engine(), v[0], v[1], v[2], v[3], v[4], synthesis, &status), ns_destroy);
    if (ns == nullptr) throw FileError(engine.name(), std::string("ns_create failed: ") + ns_status_string(status));
    const StreamShape shape{NS_BLOCK_SAMPLES, NS_DELAY_SAMPLES, options.keep_delay};
    const unsigned mix = options.mix_percent;
    // The two functions must share one signature for this choice to compile, which lets the lambda
    // call either through the same pointer.
    const auto block_fn = options.float32 ? ns_process_block_float32 : ns_process_block;
    const char* block_name = options.float32 ? "ns_process_block_float32" : "ns_process_block";
    size_t block_start = 0;
    return run_file_stream(input, nullptr, output, shape, options.native_rate, label,
                           [&](const int16_t* in, const int16_t*, int16_t* out) {
                               const NsStatus block_status = block_fn(ns.get(), in, out, mix);
                               if (block_status != NS_OK) {
                                   throw FileError(options.input,
                                                   std::string(block_name) + " failed on the block from sample " +
                                                       std::to_string(block_start) + " with the " +
                                                       engine_label(engine) + ": " + ns_status_string(block_status));
                               }
                               // Advanced only after a good block, so the message above names the
                               // first sample of the block that failed.
                               block_start += shape.block_samples;
                           });
}

}  // namespace

void run_ns(const NsOptions& options) {
    InputSound input = open_input(options);
    if (each_channel(options, input)) {
        // Either synthesis can run per channel, so the option is translated to the instance API's
        // own type; the single-channel path below passes the full constant directly.
        const NsSynthesis synthesis = vox::ns_synthesis(options.synthesis);
        run_each_channel(input, nullptr, options.output, [&](int channel, OutputSound& output) {
            // Built anew for each channel and kept until that channel's run returns, so it
            // outlives the instance made from it.
            const EngineSource engine(options.engine_library, options.model_file, EngineNetwork::noise_suppressor,
                                      options.synthesis);
            return run_ns_instance(options, input, output, engine, synthesis,
                                   channel_label("ns", channel, input.channels()));
        });
        return;
    }
    OutputSound output(options.output, input.sample_rate());
    // Made before any block: a model of the other synthesis is refused here.
    EngineSource engine(options.engine_library, options.model_file, EngineNetwork::noise_suppressor, options.synthesis);
    const FileStreamCounts counts = options.synthesis == Synthesis::full
                                        ? run_ns_instance(options, input, output, engine, NS_SYNTHESIS_FULL, "ns")
                                        : run_ns_designed(options, input, output, engine);
    output.commit();
    report(input, nullptr, options.output, counts);
}

namespace {

// Each channel of the microphone through an instance of its own, with the
// reference's channel of the same number, or its one channel.
void run_aec_each_channel(const AecOptions& options, InputSound& mic, InputSound& reference) {
    // Three cases for a stereo microphone: a stereo reference with no channel picked is paired 1
    // with 1 and 2 with 2; a mono reference serves both; --ref-channel 2 gives channel 2 to both.
    const bool reference_each = options.reference_channel == 0 && reference.channels() > 1;
    // Checked before run_each_channel opens the output. A stereo microphone with a four-channel
    // reference stops here unless a reference channel is picked.
    if (reference_each && reference.channels() != mic.channels()) {
        throw FileError(options.reference, "has " + std::to_string(reference.channels()) + " channels and " +
                                               options.input + " " + std::to_string(mic.channels()) +
                                               "; a reference is mono or has the microphone's channels "
                                               "(or pick one with --ref-channel N)");
    }
    // The alignment must count in the rate the blocks run at, not always the file's: a 44100 Hz
    // file is aligned at kProcessingRate unless native_rate is set.
    const int rate = options.native_rate ? mic.sample_rate() : kProcessingRate;
    const StreamShape shape{AEC_BLOCK_SAMPLES, AEC_DELAY_SAMPLES, options.keep_delay};
    run_each_channel(mic, &reference, options.output, [&](int channel, OutputSound& output) {
        // Selected again for each microphone channel, even when the number repeats. An unset
        // option is 0 and max turns it into channel 1, the mono reference's only one.
        reference.select_channel(reference_each ? channel : std::max(options.reference_channel, 1));
        const EngineSource engine(options.engine_library, options.model_file, EngineNetwork::echo_canceller);
        const auto& v = options.engine_values;
        AecStatus status = AEC_OK;
        const std::unique_ptr<AecInstance, void (*)(AecInstance*)> aec(
            aec_create(engine.engine(), v[0], v[1], v[2], v[3], v[4], &status), aec_destroy);
        if (aec == nullptr) {
            throw FileError(engine.name(), std::string("aec_create failed: ") + aec_status_string(status));
        }
        // Fresh for each channel, so a delay estimated on one microphone channel does not carry
        // over to the next.
        ReferenceAlignment alignment(options.ref_delay, rate);
        std::vector<int16_t> aligned_ref(AEC_BLOCK_SAMPLES);
        size_t block_start = 0;
        const FileStreamCounts counts = run_file_stream(
            mic, &reference, output, shape, options.native_rate, channel_label("aec", channel, mic.channels()),
            [&](const int16_t* in, const int16_t* ref, int16_t* out) {
                // Must precede the library call, which reads aligned_ref rather than the raw
                // reference. The microphone block is passed too, as the estimate needs both
                // signals.
                alignment.align(in, ref, aligned_ref.data());
                const AecStatus block_status = aec_process_block(aec.get(), in, aligned_ref.data(), out);
                if (block_status != AEC_OK) {
                    throw FileError(options.input, "aec_process_block failed on the block from sample " +
                                                       std::to_string(block_start) + " with the " +
                                                       engine_label(engine) + ": " + aec_status_string(block_status));
                }
                block_start += shape.block_samples;
            });
        // Reported once the channel's stream has ended, when the alignment has seen all of its
        // blocks.
        if (options.report_ref_delay) alignment.report(channel_label(options.reference, channel, mic.channels()));
        return counts;
    });
}

}  // namespace

void run_aec(const AecOptions& options) {
    InputSound mic = open_input(options);
    const bool mic_each = each_channel(options, mic);
    // The reference is opened for per-channel reading only if the microphone is run that way and
    // no reference channel was picked; otherwise the option's value passes through unchanged.
    const int reference_channel =
        mic_each && options.reference_channel == 0 ? vox_host::kEachChannel : options.reference_channel;
    InputSound reference(options.reference, reference_channel, "--ref-channel");
    // One shape and one processing rate serve both streams, so a 44100 Hz microphone with a 48000
    // Hz reference is refused before any output is opened.
    if (reference.sample_rate() != mic.sample_rate()) {
        throw FileError(options.reference, "sample rate " + std::to_string(reference.sample_rate()) +
                                               " Hz differs from the microphone's " +
                                               std::to_string(mic.sample_rate()) + " Hz in " + options.input);
    }
    if (mic_each) return run_aec_each_channel(options, mic, reference);
    OutputSound output(options.output, mic.sample_rate());
    EngineSource engine(options.engine_library, options.model_file, EngineNetwork::echo_canceller);
    const auto& v = options.engine_values;
    if (audio_net_aec_open(engine.engine(), v[0], v[1], v[2], v[3], v[4]) != 0) {
        throw FileError(engine.name(), failed_call("audio_net_aec_open"));
    }
    // The echo canceller has its own close function, distinct from the noise suppressor's
    // audio_net_close.
    OpenNetwork network(audio_net_aec_close, "audio_net_aec_close");
    // The reference reaches the library delayed by the echo's delay, given or
    // estimated; the microphone and the output keep their timing.
    ReferenceAlignment alignment(options.ref_delay, options.native_rate ? mic.sample_rate() : kProcessingRate);
    // One block long, allocated once and overwritten for every block.
    std::vector<int16_t> aligned_ref(AEC_BLOCK_SAMPLES);
    const StreamShape shape{AEC_BLOCK_SAMPLES, AEC_DELAY_SAMPLES, options.keep_delay};
    size_t block_start = 0;
    const FileStreamCounts counts = run_file_stream(
        mic, &reference, output, shape, options.native_rate, "aec",
        [&](const int16_t* in, const int16_t* ref, int16_t* out) {
            alignment.align(in, ref, aligned_ref.data());
            if (audio_net_aec_prcess(in, aligned_ref.data(), out) != 0) {
                throw FileError(options.input, failed_block("audio_net_aec_prcess", block_start, engine));
            }
            block_start += shape.block_samples;
        });
    // The order matters: a failed close throws before commit(), and the warnings and the delay
    // estimate are printed only for a file that was committed.
    network.close(engine.name());
    output.commit();
    report(mic, &reference, options.output, counts);
    if (options.report_ref_delay) alignment.report(options.reference);
}

}  // namespace voxproc
