/*
 * Turns an engine name into a running engine, held either as an oracle or as an engine source. The
 * constructor fills exactly one of the two or throws, and engine() hands out whichever is set.
 */
#include "engine_choice.h"

#include <cstring>

#include "errors.h"

namespace vox_eval {
namespace {

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

EngineChoice::EngineChoice(const std::string& name, const OracleRequest& oracle, const std::string& engine_library,
                           vox_host::EngineNetwork network, vox::Synthesis synthesis) {
    using vox_host::EngineSource;
    if (name == "oracle") {
        if (oracle.target == nullptr) throw UsageError("the oracle engine needs --clean (the signal to give back)");
        oracle_ = oracle_engine_create(oracle.kind, *oracle.input, *oracle.target);
        if (oracle_ == nullptr) throw RunError(name, "no engine (out of memory)");
    } else if (name == EngineSource::kNeutralName) {
        // The runner's neutral engine has the designed synthesis's mask under
        // either synthesis, as the evaluation has always measured it.
        source_ = std::make_unique<EngineSource>(name, "", network, vox::Synthesis::designed);
    } else if (ends_with(name, ".so")) {
        // The library is itself the engine here, so engine_library plays no part.
        source_ = std::make_unique<EngineSource>(name, "", network, synthesis);
    } else {
        source_ = std::make_unique<EngineSource>("", name, network, synthesis, engine_library);
    }
}

// oracle_ is still null when the engine came from a source; destroying null does nothing, and
// source_ frees its own engine.
EngineChoice::~EngineChoice() { oracle_engine_destroy(oracle_); }

}  // namespace vox_eval
