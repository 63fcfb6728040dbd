// The three libraries behind BlockStreamOps, through their instance API: each
// plug-in instance is a stream of its own.
//
// The two networks run, for now, on voxproc's neutral engine (no network).
#include <new>

#include "block_stream.h"
#include "echo_canceller.h"
#include "neutral_engine.h"
#include "noise_suppressor.h"
#include "voice_changer.h"

namespace voxplug {
namespace {

constexpr const char* kVoiceNames[kVoiceCount] = {"none", "robot", "joker", "uncle"};

// Voice changer -------------------------------------------------------------

void* vc_stream_create(const StreamSettings&, std::string& error) {
    VcInstance* vc = vc_create();
    if (vc == nullptr) error = "out of memory for the voice changer";
    return vc;
}

bool vc_stream_process(void* stream, const int16_t* in, const int16_t*, int16_t* out,
                       const BlockControls& controls) {
    return vc_process_block(static_cast<VcInstance*>(stream), in, out, voice_name(controls.voice)) == VC_OK;
}

void vc_stream_reset(void* stream) { vc_reset(static_cast<VcInstance*>(stream)); }
void vc_stream_destroy(void* stream) { vc_destroy(static_cast<VcInstance*>(stream)); }

// The networks: an instance with the engine it owns --------------------------

template <typename Instance>
struct NetworkStream {
    NnEngine* engine;
    Instance* instance;
};
using NsStream = NetworkStream<NsInstance>;
using AecStream = NetworkStream<AecInstance>;

void* ns_stream_create(const StreamSettings&, std::string& error) {
    NnEngine* engine = voxproc::neutral_engine_create();
    NsStatus status = NS_ERR_NO_MEMORY;
    NsInstance* ns = engine != nullptr ? ns_create(engine, 0, 0, 0, 0, 0, NS_SYNTHESIS_DESIGNED, &status) : nullptr;
    auto* stream = ns != nullptr ? new (std::nothrow) NsStream{engine, ns} : nullptr;
    if (stream == nullptr) {
        ns_destroy(ns);
        voxproc::neutral_engine_destroy(engine);
        error = "the noise suppressor's network could not be opened (status " + std::to_string(status) + ")";
    }
    return stream;
}

bool ns_stream_process(void* stream, const int16_t* in, const int16_t*, int16_t* out,
                       const BlockControls& controls) {
    return ns_process_block(static_cast<NsStream*>(stream)->instance, in, out, controls.mix_percent) == NS_OK;
}

void ns_stream_reset(void* stream) { ns_reset(static_cast<NsStream*>(stream)->instance); }

void ns_stream_destroy(void* stream) {
    auto* ns = static_cast<NsStream*>(stream);
    ns_destroy(ns->instance);
    voxproc::neutral_engine_destroy(ns->engine);
    delete ns;
}

void* aec_stream_create(const StreamSettings&, std::string& error) {
    NnEngine* engine = voxproc::neutral_engine_create();
    AecStatus status = AEC_ERR_NO_MEMORY;
    AecInstance* aec = engine != nullptr ? aec_create(engine, 0, 0, 0, 0, 0, &status) : nullptr;
    auto* stream = aec != nullptr ? new (std::nothrow) AecStream{engine, aec} : nullptr;
    if (stream == nullptr) {
        aec_destroy(aec);
        voxproc::neutral_engine_destroy(engine);
        error = "the echo canceller's network could not be opened (status " + std::to_string(status) + ")";
    }
    return stream;
}

bool aec_stream_process(void* stream, const int16_t* mic, const int16_t* ref, int16_t* out, const BlockControls&) {
    return aec_process_block(static_cast<AecStream*>(stream)->instance, mic, ref, out) == AEC_OK;
}

void aec_stream_reset(void* stream) { aec_reset(static_cast<AecStream*>(stream)->instance); }

void aec_stream_destroy(void* stream) {
    auto* aec = static_cast<AecStream*>(stream);
    aec_destroy(aec->instance);
    voxproc::neutral_engine_destroy(aec->engine);
    delete aec;
}

}  // namespace

const char* voice_name(int voice) { return kVoiceNames[voice >= 0 && voice < kVoiceCount ? voice : 0]; }

const BlockStreamOps& voice_changer_ops() {
    static const BlockStreamOps ops{VC_DELAY_SAMPLES, vc_stream_create, vc_stream_process, vc_stream_reset,
                                    vc_stream_destroy};
    return ops;
}

const BlockStreamOps& noise_suppressor_ops() {
    static const BlockStreamOps ops{NS_DELAY_SAMPLES, ns_stream_create, ns_stream_process, ns_stream_reset,
                                    ns_stream_destroy};
    return ops;
}

const BlockStreamOps& echo_canceller_ops() {
    static const BlockStreamOps ops{AEC_DELAY_SAMPLES, aec_stream_create, aec_stream_process, aec_stream_reset,
                                    aec_stream_destroy};
    return ops;
}

}  // namespace voxplug
