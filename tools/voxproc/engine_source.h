// The inference engine of a voxproc run: the project's engine with a model
// file (the default, with the shipped model), the neutral engine
// (`--engine neutral`), or one loaded from a shared library through the
// factory of voxproc_engine.h (`--engine FILE.so`).
#pragma once

#include <string>

#include "nn_engine.h"

namespace voxproc {

enum class EngineNetwork { noise_suppressor, echo_canceller };

class EngineSource {
public:
    // `engine`: "" for the project's engine with `model_path` (or, when that
    // is empty, the shipped model of `network`), "neutral" for the neutral
    // engine, anything else the path of an engine library. Throws FileError
    // when the model or library cannot be used for `network`.
    EngineSource(const std::string& engine, const std::string& model_path, EngineNetwork network);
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

    // Where the shipped model of `network` is: <prefix>/share/voicekit/ for
    // an installed voxproc (<prefix>/bin/voxproc), the source tree's models/
    // for the voxproc of a build tree.
    static std::string shipped_model(EngineNetwork network);

private:
    void load_model(const std::string& model_path, EngineNetwork network);
    void load_library(const std::string& library_path);

    std::string name_;
    void* library_ = nullptr;
    NnEngine* engine_ = nullptr;
    void (*destroy_)(NnEngine*) = nullptr;
};

}  // namespace voxproc
