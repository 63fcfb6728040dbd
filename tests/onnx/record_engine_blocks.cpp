// Runs a library over speech with vox_engine behind a recording engine and
// writes, for each of the first BLOCKS block calls, the tensors the library
// handed to nn_forward (as the network sees them: int16 values divided by
// 2^frac_bits of their descriptor, floats as they are) and what the engine
// answered (hidden and cell state, mask logits). tests/onnx/compare_onnx.js
// then runs the exported ONNX graph on the same inputs.
//
//   record_engine_blocks MODEL.vxm ns_int16|ns_float32 BLOCKS SPEECH.raw OUT_BASE
//   record_engine_blocks MODEL.vxm aec BLOCKS NEAR.raw FAR.raw OUT_BASE
//
// SPEECH, NEAR and FAR are 16 kHz mono signed 16-bit little-endian samples.
// For the echo canceller the microphone hears NEAR plus an echo of FAR (two
// delayed, attenuated copies); FAR is the reference. Writes OUT_BASE.json
// (the tensors' names and shapes) and OUT_BASE.f32 (per block: every input
// in descriptor order, then hidden, cell and logits, as float32).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "echo_canceller.h"
#include "engine_adapter.h"
#include "noise_suppressor.h"
#include "synthesis.h"
#include "vox_engine.h"

namespace {

// Element counts of the engine's three outputs by meaning.
constexpr int kStateValues = 384;
constexpr int kFrames = 8;
constexpr int kBins = 257;

// The engine the library sees: vox_engine behind it, which also answers the
// synthesis query.
class RecordingEngine : public vox_test::ForwardingEngine {
public:
    explicit RecordingEngine(NnEngine* inner) : ForwardingEngine(inner) { answer_synthesis(); }

    std::vector<NnInputConfig> descriptors;
    bool float_features = false;  // the noise suppressor's float path
    int output_planes = 1;        // logits planes: 1 (noise) or 3 (echo)
    std::vector<float> record;    // every block's inputs and outputs, in file order
    int blocks = 0;

protected:
    int open_raw(NnEngine* engine, int32_t host1, int32_t count, const NnInputConfig* cfg, uint32_t* handle) override {
        descriptors.assign(cfg, cfg + count);
        output_planes = count == 4 ? 3 : 1;
        return ForwardingEngine::open_raw(engine, host1, count, cfg, handle);
    }

    NnOutputs* forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) override {
        for (size_t k = 0; k < descriptors.size(); ++k) {
            const NnInputConfig& d = descriptors[k];
            const int n = element_count(d);
            // The noise suppressor's float path hands floats (bytes says so);
            // every other tensor is int16 in the descriptor's fixed point.
            if (refs[k].bytes == n * int32_t(sizeof(float))) {
                const float* v = static_cast<const float*>(refs[k].data);
                record.insert(record.end(), v, v + n);
                if (k == 0) float_features = true;
            } else {
                const int16_t* v = static_cast<const int16_t*>(refs[k].data);
                const float scale = std::ldexp(1.0f, -d.frac_bits);
                for (int i = 0; i < n; ++i) record.push_back(float(v[i]) * scale);
            }
        }
        NnOutputs* out = ForwardingEngine::forward(engine, handle, refs);
        if (out == nullptr) return nullptr;
        // vox_engine.h: the float path answers logits first.
        const float* hidden = float_features ? out->out[1] : out->out[0];
        const float* cell = float_features ? out->out[2] : out->out[1];
        const float* logits = float_features ? out->out[0] : out->out[2];
        record.insert(record.end(), hidden, hidden + kStateValues);
        record.insert(record.end(), cell, cell + kStateValues);
        record.insert(record.end(), logits, logits + output_planes * kBins * kFrames);
        ++blocks;
        return out;
    }

private:
    static int element_count(const NnInputConfig& d) { return d.dims[0] * d.dims[1] * d.dims[2] * d.dims[3]; }
};

bool read_samples(const std::string& path, size_t needed, std::vector<int16_t>& samples) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    samples.resize(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    if (samples.size() < needed) {
        std::fprintf(stderr, "%s: %zu samples, %zu needed\n", path.c_str(), samples.size(), needed);
        return false;
    }
    return true;
}

// The microphone of a small room: the near talker and the loudspeaker's
// reference arriving 10 ms and 25 ms later, at half and a fifth of its level.
std::vector<int16_t> microphone(const std::vector<int16_t>& near, const std::vector<int16_t>& far) {
    std::vector<int16_t> mic(near.size());
    for (size_t n = 0; n < mic.size(); ++n) {
        double v = near[n];
        if (n >= 160) v += 0.5 * far[n - 160];
        if (n >= 400) v += 0.2 * far[n - 400];
        mic[n] = int16_t(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }
    return mic;
}

// ONNX shapes are outermost first: the descriptor's dims reversed.
std::string shape_json(const NnInputConfig& d) {
    return "[" + std::to_string(d.dims[3]) + ", " + std::to_string(d.dims[2]) + ", " + std::to_string(d.dims[1]) +
           ", " + std::to_string(d.dims[0]) + "]";
}

bool write_outputs(const RecordingEngine& r, const std::string& base, const std::string& path_name) {
    std::string json =
        "{\n  \"path\": \"" + path_name + "\",\n  \"blocks\": " + std::to_string(r.blocks) + ",\n  \"inputs\": [";
    for (size_t k = 0; k < r.descriptors.size(); ++k) {
        json += std::string(k ? ", " : "") + "{\"name\": \"" + r.descriptors[k].name +
                "\", \"shape\": " + shape_json(r.descriptors[k]) + "}";
    }
    const std::string logits_shape = r.output_planes == 1 ? "[1, 257, 8]" : "[1, 3, 257, 8]";
    json +=
        "],\n  \"outputs\": [{\"name\": \"hidden\", \"shape\": [2, 1, 192, 1]}, "
        "{\"name\": \"cell\", \"shape\": [2, 1, 192, 1]}, {\"name\": \"logits\", \"shape\": " +
        logits_shape + "}]\n}\n";
    std::ofstream meta(base + ".json");
    meta << json;
    std::ofstream data(base + ".f32", std::ios::binary);
    data.write(reinterpret_cast<const char*>(r.record.data()), std::streamsize(r.record.size() * sizeof(float)));
    return bool(meta) && bool(data);
}

int usage() {
    std::fprintf(stderr,
                 "usage: record_engine_blocks MODEL.vxm ns_int16|ns_float32 BLOCKS SPEECH.raw OUT_BASE\n"
                 "       record_engine_blocks MODEL.vxm aec BLOCKS NEAR.raw FAR.raw OUT_BASE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) return usage();
    const std::string model = argv[1], path_name = argv[2];
    const bool echo = path_name == "aec";
    if (!echo && path_name != "ns_int16" && path_name != "ns_float32") return usage();
    if (argc != (echo ? 7 : 6)) return usage();
    const int blocks = std::atoi(argv[3]);
    const std::string base = argv[argc - 1];
    if (blocks <= 0) return usage();

    char message[512] = "";
    NnEngine* inner = vox_engine_create(model.c_str(), message, sizeof message);
    if (inner == nullptr) {
        std::fprintf(stderr, "%s\n", message);
        return 1;
    }
    VoxEngineInfo info{};
    vox_engine_info(inner, &info);
    if ((info.network == VOX_NETWORK_ECHO_CANCELLER) != echo) {
        std::fprintf(stderr, "%s: not a model for %s\n", model.c_str(), path_name.c_str());
        return 1;
    }

    RecordingEngine r(inner);
    NnEngine* engine = r.engine();

    const size_t samples = size_t(blocks) * NS_BLOCK_SAMPLES;
    std::vector<int16_t> speech, far, out(NS_BLOCK_SAMPLES);
    if (!read_samples(argv[4], samples, speech) || (echo && !read_samples(argv[5], samples, far))) return 1;
    int failed = 0;
    if (echo) {
        const std::vector<int16_t> mic = microphone(speech, far);
        AecStatus status = AEC_OK;
        AecInstance* aec = aec_create(engine, 0, 0, 0, 0, 0, &status);
        for (int b = 0; aec != nullptr && b < blocks && !failed; ++b) {
            const size_t at = size_t(b) * AEC_BLOCK_SAMPLES;
            failed = aec_process_block(aec, mic.data() + at, far.data() + at, out.data()) != AEC_OK;
        }
        if (aec == nullptr) failed = 1;
        aec_destroy(aec);
    } else {
        const NsSynthesis synthesis = vox::ns_synthesis(vox::synthesis_of_engine(info.synthesis));
        NsStatus status = NS_OK;
        NsInstance* ns = ns_create(engine, 0, 0, 0, 0, 0, synthesis, &status);
        for (int b = 0; ns != nullptr && b < blocks && !failed; ++b) {
            const int16_t* in = speech.data() + size_t(b) * NS_BLOCK_SAMPLES;
            failed = (path_name == "ns_float32" ? ns_process_block_float32(ns, in, out.data(), 100)
                                                : ns_process_block(ns, in, out.data(), 100)) != NS_OK;
        }
        if (ns == nullptr) failed = 1;
        ns_destroy(ns);
    }
    vox_engine_destroy(inner);
    if (failed || r.blocks != blocks) {
        std::fprintf(stderr, "%s: the library ran %d of %d blocks\n", model.c_str(), r.blocks, blocks);
        return 1;
    }
    if (!write_outputs(r, base, path_name)) {
        std::fprintf(stderr, "%s: cannot write\n", base.c_str());
        return 1;
    }
    std::printf("%s %s: %d blocks recorded\n", model.c_str(), path_name.c_str(), blocks);
    return 0;
}
