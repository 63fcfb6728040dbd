// The three libraries behind BlockStreamOps.
//
// For now through the designed entry points, which serve one stream per
// process, with voxproc's neutral engine for the two networks.
#include <new>

#include "block_stream.h"
#include "echo_canceller.h"
#include "neutral_engine.h"
#include "noise_suppressor.h"
#include "voice_changer.h"

namespace voxplug {
namespace {

constexpr const char* kVoiceNames[kVoiceCount] = {"none", "robot", "joker", "uncle"};

struct VoiceChangerStream {};

void* vc_stream_create(const StreamSettings&, std::string& error) {
    if (vc_init() != 0) {
        error = "the voice changer's tables failed their check";
        return nullptr;
    }
    return new (std::nothrow) VoiceChangerStream;
}

bool vc_stream_process(void*, const int16_t* in, const int16_t*, int16_t* out, const BlockControls& controls) {
    return vc_process(in, out, voice_name(controls.voice)) == 0;
}

void vc_stream_reset(void*) {}
void vc_stream_destroy(void* stream) { delete static_cast<VoiceChangerStream*>(stream); }

struct NetworkStream {
    NnEngine* engine;
};

void* ns_stream_create(const StreamSettings&, std::string& error) {
    NnEngine* engine = voxproc::neutral_engine_create();
    if (engine == nullptr || audio_net_ns_open(engine, 0, 0, 0, 0, 0) != 0) {
        voxproc::neutral_engine_destroy(engine);
        error = "the noise suppressor's network could not be opened";
        return nullptr;
    }
    return new NetworkStream{engine};
}

bool ns_stream_process(void*, const int16_t* in, const int16_t*, int16_t* out, const BlockControls& controls) {
    return audio_net_ns_prcess(in, out, controls.mix_percent) == 0;
}

void ns_stream_destroy(void* stream) {
    auto* ns = static_cast<NetworkStream*>(stream);
    audio_net_close();
    voxproc::neutral_engine_destroy(ns->engine);
    delete ns;
}

void* aec_stream_create(const StreamSettings&, std::string& error) {
    NnEngine* engine = voxproc::neutral_engine_create();
    if (engine == nullptr || audio_net_aec_open(engine, 0, 0, 0, 0, 0) != 0) {
        voxproc::neutral_engine_destroy(engine);
        error = "the echo canceller's network could not be opened";
        return nullptr;
    }
    return new NetworkStream{engine};
}

bool aec_stream_process(void*, const int16_t* mic, const int16_t* ref, int16_t* out, const BlockControls&) {
    return audio_net_aec_prcess(mic, ref, out) == 0;
}

void aec_stream_destroy(void* stream) {
    auto* aec = static_cast<NetworkStream*>(stream);
    audio_net_aec_close();
    voxproc::neutral_engine_destroy(aec->engine);
    delete aec;
}

void network_stream_reset(void*) {}

}  // namespace

const char* voice_name(int voice) { return kVoiceNames[voice >= 0 && voice < kVoiceCount ? voice : 0]; }

const BlockStreamOps& voice_changer_ops() {
    static const BlockStreamOps ops{VC_DELAY_SAMPLES, vc_stream_create, vc_stream_process, vc_stream_reset,
                                    vc_stream_destroy};
    return ops;
}

const BlockStreamOps& noise_suppressor_ops() {
    static const BlockStreamOps ops{NS_DELAY_SAMPLES, ns_stream_create, ns_stream_process, network_stream_reset,
                                    ns_stream_destroy};
    return ops;
}

const BlockStreamOps& echo_canceller_ops() {
    static const BlockStreamOps ops{AEC_DELAY_SAMPLES, aec_stream_create, aec_stream_process, network_stream_reset,
                                    aec_stream_destroy};
    return ops;
}

}  // namespace voxplug
