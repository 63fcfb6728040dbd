// The inference engine of one run, by name:
//   neutral   the built-in neutral engine of voxproc (no network)
//   oracle    an oracle engine (oracle_engines.h), handed input and target
//   FILE.so   a shared library with the factory of voxproc_engine.h
//   FILE      any other name: a model file, run by the project's engine
//             library (vox_engine_create of vox_engine.h, loaded with dlopen)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nn_engine.h"
#include "oracle_engines.h"

namespace vox_eval {

struct OracleRequest {
    OracleKind kind;
    const std::vector<int16_t>* input;
    const std::vector<int16_t>* target;  // nullptr: no target was given
};

class EngineChoice {
public:
    // `engine_library`: where vox_engine_create lives (for model files); empty
    // means the one this build made, or "libvox_engine.so" on the search path.
    // Throws RunError or UsageError.
    EngineChoice(const std::string& name, const OracleRequest& oracle, const std::string& engine_library);
    ~EngineChoice();
    EngineChoice(const EngineChoice&) = delete;
    EngineChoice& operator=(const EngineChoice&) = delete;

    NnEngine* engine() const { return engine_; }
    // For a model file: what the model says it is (VOX_NETWORK_*,
    // VOX_SYNTHESIS_* of vox_engine.h); 0 and 0 for any other engine.
    int model_network() const { return model_network_; }
    int model_synthesis() const { return model_synthesis_; }

private:
    void choose(const std::string& name, const OracleRequest& oracle, const std::string& engine_library);
    void release();
    void load_factory(const std::string& path);
    void load_model(const std::string& model, const std::string& engine_library);

    void* library_ = nullptr;
    NnEngine* engine_ = nullptr;
    void (*destroy_)(NnEngine*) = nullptr;
    int model_network_ = 0;
    int model_synthesis_ = 0;
};

}  // namespace vox_eval
