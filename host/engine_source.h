// The inference engine of an offline host's run: the project's engine with a
// model file (voxproc's default, with the shipped model), the neutral engine
// (`--engine neutral`), or one loaded from a shared library through the
// factory of voxproc_engine.h (`--engine FILE.so`).
#pragma once

#include <string>

#include "nn_engine.h"
#include "synthesis.h"

namespace vox_host {

enum class EngineNetwork { noise_suppressor, echo_canceller };

class EngineSource {
public:
    // `engine`: "" for the project's engine with `model_path` (or, when that
    // is empty, the shipped model of `network` and `synthesis`), "neutral"
    // for the neutral engine, anything else the path of an engine library.
    // Throws FileError when the model or library cannot be used for
    // `network`, or a noise-suppressor model was trained for the other
    // synthesis. `synthesis` is ignored for the echo canceller.
    // `model_engine_library`: where vox_engine_create, vox_engine_info and
    // vox_engine_destroy are for a model file; empty for the project's engine
    // linked here, else another build of it (loaded with dlopen).
    EngineSource(const std::string& engine, const std::string& model_path, EngineNetwork network,
                 vox::Synthesis synthesis = vox::Synthesis::full,
                 const std::string& model_engine_library = std::string());
    // Destroys the engine (through voxproc_engine_destroy where a library
    // has it) and unloads the library. Close the network first.
    ~EngineSource();
    EngineSource(const EngineSource&) = delete;
    EngineSource& operator=(const EngineSource&) = delete;

    static constexpr const char* kNeutralName = "neutral";
    static constexpr const char* kBuiltInName = "built-in neutral engine";

    NnEngine* engine() const { return engine_; }
    // For messages: the model's or library's path, or "built-in neutral engine".
    const std::string& name() const { return name_; }

    // The shipped model of `network` (and, for the noise suppressor,
    // `synthesis`), where the engine finds it for every host
    // (vox_engine_find_model).
    static std::string shipped_model(EngineNetwork network, vox::Synthesis synthesis);

private:
    void load_model(const std::string& model_path, EngineNetwork network, vox::Synthesis synthesis,
                    const std::string& model_engine_library);
    void load_library(const std::string& library_path);
    void release();

    std::string name_;
    void* library_ = nullptr;
    NnEngine* engine_ = nullptr;
    void (*destroy_)(NnEngine*) = nullptr;
};

}  // namespace vox_host
