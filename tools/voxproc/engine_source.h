// The inference engine of a voxproc run: the built-in neutral engine, or one
// loaded from a shared library through the factory of voxproc_engine.h.
#pragma once

#include <string>

#include "nn_engine.h"

namespace voxproc {

class EngineSource {
public:
    // The built-in neutral engine when `library_path` is empty. Throws
    // FileError when the library cannot be loaded or makes no engine.
    explicit EngineSource(const std::string& library_path);
    // Destroys the engine (through voxproc_engine_destroy where the library
    // has it) and unloads the library. Close the network first.
    ~EngineSource();
    EngineSource(const EngineSource&) = delete;
    EngineSource& operator=(const EngineSource&) = delete;

    static constexpr const char* kBuiltInName = "built-in neutral engine";

    NnEngine* engine() const { return engine_; }
    // For messages: the library's path, or "built-in neutral engine".
    const std::string& name() const { return name_; }

private:
    std::string name_;
    void* library_ = nullptr;
    NnEngine* engine_ = nullptr;
    void (*destroy_)(NnEngine*) = nullptr;
};

}  // namespace voxproc
