// An outside C++ program built with find_package(voicekit): two voice
// changer instances, each owned by a std::unique_ptr, on different voices;
// the pass-through one gives an impulse back 384 samples later. With the
// engine in the package, an engine on a missing model is refused with a
// message rather than made. Exit status 0 when every check holds.
#include <voicekit/echo_canceller.h>
#include <voicekit/noise_suppressor.h>
#include <voicekit/voice_changer.h>
#ifdef HAVE_VOICEKIT_ENGINE
#include <voicekit/vox_engine.h>
#endif

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct VcDeleter {
    void operator()(VcInstance* vc) const { vc_destroy(vc); }
};
using VoiceChanger = std::unique_ptr<VcInstance, VcDeleter>;

}  // namespace

int main() {
    VoiceChanger robot(vc_create()), none(vc_create());
    if (!robot || !none) return 1;
    std::vector<int16_t> impulse(VC_BLOCK_SAMPLES, 0), out(VC_BLOCK_SAMPLES), voiced(VC_BLOCK_SAMPLES);
    impulse[0] = 12000;
    if (vc_process_block(robot.get(), impulse.data(), voiced.data(), "robot") != VC_OK) return 1;
    if (vc_process_block(none.get(), impulse.data(), out.data(), "none") != VC_OK) return 1;
    for (int n = 0; n < VC_BLOCK_SAMPLES; ++n) {
        const int expected = n == VC_DELAY_SAMPLES ? 12000 : 0;
        if (out[n] - expected > 1 || expected - out[n] > 1) {
            std::printf("consumer: sample %d is %d, expected %d\n", n, out[n], expected);
            return 1;
        }
    }
    // A NULL engine is refused with a status, nothing printed.
    NsStatus status = NS_OK;
    if (ns_create(nullptr, 0, 0, 0, 0, 0, NS_SYNTHESIS_FULL, &status) != nullptr || status != NS_ERR_ENGINE) return 1;
#ifdef HAVE_VOICEKIT_ENGINE
    char err[256] = "";
    const std::string missing = std::string(VOICEKIT_MODEL_DIR) + "/no-such-model.vxm";
    if (vox_engine_create(missing.c_str(), err, sizeof err) != nullptr || err[0] == '\0') return 1;
#endif
    std::printf("consumer: all checks passed (models in %s)\n", VOICEKIT_MODEL_DIR);
    return 0;
}
