// The inference engine of one run, by name:
//   neutral   the built-in neutral engine (no network)
//   oracle    an oracle engine (oracle_engines.h), handed input and target
//   FILE.so   a shared library with the factory of voxproc_engine.h
//   FILE      any other name: a model file, run by the project's engine
//             (or by another build of it, --engine-lib)
// All but the oracle come from the host kit's engine source
// (host/engine_source.h), which also refuses a model of another network, or
// a noise-suppressor model of the other synthesis: anything else would
// measure nonsense.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/engine_source.h"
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
    // For `network` (and, for the noise suppressor, `synthesis`).
    // `engine_library`: the engine that runs a model file; empty for the
    // project's engine built here. Throws RunError or UsageError.
    EngineChoice(const std::string& name, const OracleRequest& oracle, const std::string& engine_library,
                 vox_host::EngineNetwork network, vox::Synthesis synthesis);
    ~EngineChoice();
    EngineChoice(const EngineChoice&) = delete;
    EngineChoice& operator=(const EngineChoice&) = delete;

    NnEngine* engine() const { return oracle_ != nullptr ? oracle_ : source_->engine(); }

private:
    std::unique_ptr<vox_host::EngineSource> source_;
    NnEngine* oracle_ = nullptr;
};

}  // namespace vox_eval
