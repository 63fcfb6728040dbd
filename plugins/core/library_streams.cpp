// The three libraries behind BlockStreamOps, through their instance API: each
// plug-in instance is a stream of its own, the two networks each with an
// engine of their own. The echo canceller's reference is delayed by the
// estimated or given delay first (vox_ref_delay.h), as voxproc does.
//
// The networks run on the project's engine with the shipped models, which
// the engine finds and checks (vox_engine_create_shipped); the noise
// suppressor's is the one of its synthesis.
#include <new>

#include "block_stream.h"
#include "echo_canceller.h"
#include "effect_info.h"
#include "noise_suppressor.h"
#include "voice_changer.h"
#include "vox_engine.h"
#include "vox_ref_delay.h"

namespace voxplug {
namespace {

// An engine for the shipped model of `network` and `synthesis`, found and
// checked by the engine as for every host, or nullptr with the reason in
// `error`. The engine reads the file in the host's thread and refuses any
// but a regular file without blocking on it.
NnEngine* open_engine(int32_t network, vox::Synthesis synthesis, std::string& error) {
    char message[512] = "";
    NnEngine* engine = vox_engine_create_shipped(network, vox::engine_synthesis(synthesis), message, sizeof message);
    if (engine == nullptr) error = message;
    return engine;
}

void close_engine(NnEngine* engine) { vox_engine_destroy(engine); }

// The voice control's values, as saved in hosts' sessions and presets: 0 is
// the pass-through, then the library's voices.
constexpr const char* kVoiceNames[kVoiceCount] = {"none", "robot", "joker", "uncle"};

// Voice changer -------------------------------------------------------------

void* vc_stream_create(const StreamSettings&, std::string& error) {
    VcInstance* vc = vc_create();
    if (vc == nullptr) error = "out of memory for the voice changer";
    return vc;
}

bool vc_stream_process(void* stream, const int16_t* in, const int16_t*, int16_t* out, const BlockControls& controls) {
    return vc_process_block(static_cast<VcInstance*>(stream), in, out, voice_name(controls.voice)) == VC_OK;
}

void vc_stream_reset(void* stream) { vc_reset(static_cast<VcInstance*>(stream)); }

size_t vc_delay_samples(const BlockControls& controls) {
    return static_cast<size_t>(vc_voice_delay_samples(voice_name(controls.voice)));
}
void vc_stream_destroy(void* stream) { vc_destroy(static_cast<VcInstance*>(stream)); }

// The networks: an instance with the engine it owns --------------------------

template <typename Instance>
struct NetworkStream {
    NnEngine* engine;
    Instance* instance;
};
using NsStream = NetworkStream<NsInstance>;

// The canceller with the reference's alignment in front of it.
struct AecStream {
    NnEngine* engine;
    AecInstance* instance;
    VoxRefDelay* align;
    int32_t ref_delay_setting;  // the BlockControls value the alignment has
    int16_t aligned_ref[kBlockSamples];
};

void* ns_stream_create(const StreamSettings& settings, std::string& error) {
    NnEngine* engine = open_engine(VOX_NETWORK_NOISE_SUPPRESSOR, settings.synthesis, error);
    if (engine == nullptr) return nullptr;
    NsStatus status = NS_ERR_NO_MEMORY;
    NsInstance* ns = ns_create(engine, 0, 0, 0, 0, 0, vox::ns_synthesis(settings.synthesis), &status);
    auto* stream = ns != nullptr ? new (std::nothrow) NsStream{engine, ns} : nullptr;
    if (stream == nullptr) {
        ns_destroy(ns);
        close_engine(engine);
        error = std::string("the noise suppressor's network could not be opened: ") + ns_status_string(status);
    }
    return stream;
}

bool ns_stream_process(void* stream, const int16_t* in, const int16_t*, int16_t* out, const BlockControls& controls) {
    return ns_process_block(static_cast<NsStream*>(stream)->instance, in, out, controls.mix_percent) == NS_OK;
}

void ns_stream_reset(void* stream) { ns_reset(static_cast<NsStream*>(stream)->instance); }

size_t ns_delay_samples(const BlockControls&) { return NS_DELAY_SAMPLES; }

void ns_stream_destroy(void* stream) {
    auto* ns = static_cast<NsStream*>(stream);
    ns_destroy(ns->instance);
    close_engine(ns->engine);
    delete ns;
}

void* aec_stream_create(const StreamSettings&, std::string& error) {
    NnEngine* engine = open_engine(VOX_NETWORK_ECHO_CANCELLER, vox::Synthesis::none, error);
    if (engine == nullptr) return nullptr;
    AecStatus status = AEC_ERR_NO_MEMORY;
    AecInstance* aec = aec_create(engine, 0, 0, 0, 0, 0, &status);
    VoxRefDelay* align = vox_ref_delay_create(kMaxReferenceDelaySamples, VOX_REF_DELAY_AUTO, nullptr);
    auto* stream = aec != nullptr && align != nullptr ? new (std::nothrow)
                                                            AecStream{engine, aec, align, kReferenceDelayAuto, {}}
                                                      : nullptr;
    if (stream == nullptr) {
        aec_destroy(aec);
        vox_ref_delay_destroy(align);
        close_engine(engine);
        error = aec == nullptr
                    ? std::string("the echo canceller's network could not be opened: ") + aec_status_string(status)
                    : std::string("out of memory for the echo canceller's reference alignment");
    }
    return stream;
}

bool aec_stream_process(void* stream, const int16_t* mic, const int16_t* ref, int16_t* out,
                        const BlockControls& controls) {
    auto* aec = static_cast<AecStream*>(stream);
    if (controls.ref_delay_samples != aec->ref_delay_setting &&
        vox_ref_delay_set_delay(aec->align, controls.ref_delay_samples) == VOX_REF_DELAY_OK) {
        aec->ref_delay_setting = controls.ref_delay_samples;
    }
    vox_ref_delay_process(aec->align, mic, ref, aec->aligned_ref);
    return aec_process_block(aec->instance, mic, aec->aligned_ref, out) == AEC_OK;
}

void aec_stream_reset(void* stream) {
    auto* aec = static_cast<AecStream*>(stream);
    aec_reset(aec->instance);
    vox_ref_delay_reset(aec->align);
}

void aec_reference_delay(const void* stream, ReferenceDelayReport& report) {
    VoxRefDelayState state{};
    vox_ref_delay_get_state(static_cast<const AecStream*>(stream)->align, &state);
    report.estimate_ms = state.estimate_samples < 0 ? -1.0f : static_cast<float>(state.estimate_samples) / 16.0f;
    report.in_use_ms = static_cast<float>(state.delay_samples) / 16.0f;
}

size_t aec_delay_samples(const BlockControls&) { return AEC_DELAY_SAMPLES; }

void aec_stream_destroy(void* stream) {
    auto* aec = static_cast<AecStream*>(stream);
    aec_destroy(aec->instance);
    vox_ref_delay_destroy(aec->align);
    close_engine(aec->engine);
    delete aec;
}

}  // namespace

const char* voice_name(int voice) { return kVoiceNames[voice >= 0 && voice < kVoiceCount ? voice : 0]; }

const BlockStreamOps& voice_changer_ops() {
    static const BlockStreamOps ops{vc_delay_samples, vc_stream_create,  vc_stream_process,
                                    vc_stream_reset,  vc_stream_destroy, nullptr};
    return ops;
}

const BlockStreamOps& noise_suppressor_ops() {
    static const BlockStreamOps ops{ns_delay_samples, ns_stream_create,  ns_stream_process,
                                    ns_stream_reset,  ns_stream_destroy, nullptr};
    return ops;
}

const BlockStreamOps& echo_canceller_ops() {
    static const BlockStreamOps ops{aec_delay_samples, aec_stream_create,  aec_stream_process,
                                    aec_stream_reset,  aec_stream_destroy, aec_reference_delay};
    return ops;
}

}  // namespace voxplug
