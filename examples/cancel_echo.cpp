// cancel_echo: removes the loudspeaker's echo from a microphone recording
// with the echo canceller's instance API and the shipped network.
//
//   cmake -S examples -B build-examples -DCMAKE_PREFIX_PATH=<prefix>   (find_package(voicekit))
//   build-examples/cancel_echo far.wav mic.wav out.wav
//
// far.wav is what the loudspeaker played, mic.wav what the microphone picked
// up, both 16 kHz mono 16-bit on one clock; the far end's samples go in block
// by block beside the microphone's of the same time. Output sample n carries
// microphone sample n - AEC_DELAY_SAMPLES, so the first AEC_DELAY_SAMPLES are
// dropped and silence is fed after the end until every sample has come out.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <voicekit/echo_canceller.h>
#include <voicekit/vox_engine.h>

#include "wav_file.h"

namespace {

struct EngineDeleter {
    void operator()(NnEngine* engine) const { vox_engine_destroy(engine); }
};
struct InstanceDeleter {
    void operator()(AecInstance* aec) const { aec_destroy(aec); }
};

std::vector<int16_t> read_wav(const char* path) {
    int16_t* samples = nullptr;
    const long count = wav_read(path, &samples);
    if (count < 0) return {};
    std::vector<int16_t> out(samples, samples + count);
    free(samples);
    return out;
}

// Sample i of a signal, silence outside it.
int16_t at(const std::vector<int16_t>& x, long i) { return i >= 0 && i < long(x.size()) ? x[i] : 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s far.wav mic.wav out.wav (16 kHz mono 16-bit)\n", argv[0]);
        return 2;
    }
    const std::vector<int16_t> far = read_wav(argv[1]);
    const std::vector<int16_t> mic = read_wav(argv[2]);
    if (far.empty() || mic.empty()) return 1;

    const std::string model = std::string(VOICEKIT_MODEL_DIR) + "/aec.vxm";
    char error[512];
    const std::unique_ptr<NnEngine, EngineDeleter> engine(vox_engine_create(model.c_str(), error, sizeof error));
    if (!engine) {
        std::fprintf(stderr, "%s\n", error);
        return 1;
    }
    AecStatus status = AEC_OK;
    // Declared after the engine, so destroyed before it.
    const std::unique_ptr<AecInstance, InstanceDeleter> aec(aec_create(engine.get(), 0, 0, 0, 0, 0, &status));
    if (!aec) {
        std::fprintf(stderr, "aec_create failed: %s\n", aec_status_string(status));
        return 1;
    }

    const long count = long(mic.size());
    std::vector<int16_t> out(mic.size());
    int16_t mic_block[AEC_BLOCK_SAMPLES], far_block[AEC_BLOCK_SAMPLES], out_block[AEC_BLOCK_SAMPLES];
    for (long first = 0; first < count + AEC_DELAY_SAMPLES; first += AEC_BLOCK_SAMPLES) {
        for (int i = 0; i < AEC_BLOCK_SAMPLES; ++i) {
            mic_block[i] = at(mic, first + i);
            far_block[i] = at(far, first + i);
        }
        status = aec_process_block(aec.get(), mic_block, far_block, out_block);
        if (status != AEC_OK) {
            std::fprintf(stderr, "aec_process_block failed: %s\n", aec_status_string(status));
            return 1;
        }
        for (int i = 0; i < AEC_BLOCK_SAMPLES; ++i) {
            const long n = first + i - AEC_DELAY_SAMPLES;
            if (n >= 0 && n < count) out[n] = out_block[i];
        }
    }
    if (wav_write(argv[3], out.data(), count) != 0) return 1;
    std::printf("%s: echo of %s removed from %ld samples into %s\n", argv[2], argv[1], count, argv[3]);
    return 0;
}
