#include "engine_choice.h"

#include <cstring>

#include "errors.h"
#include "noise_suppressor.h"
#include "ns_warm_up.h"

namespace vox_eval {
namespace {

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The noise suppressor's processors warm their stream up with silence
// (ns_warm_up.h) before the signal: the oracle, which counts blocks from the
// stream's start, sees that silence in front of both signals.
std::vector<int16_t> as_the_stream_sees_it(OracleKind kind, const std::vector<int16_t>& signal) {
    if (kind == OracleKind::echo) return signal;
    std::vector<int16_t> stream(static_cast<size_t>(vox::kNsWarmUpBlocks) * NS_BLOCK_SAMPLES, 0);
    stream.insert(stream.end(), signal.begin(), signal.end());
    return stream;
}

}  // namespace

EngineChoice::EngineChoice(const std::string& name, const OracleRequest& oracle, const std::string& engine_library,
                           vox_host::EngineNetwork network, vox::Synthesis synthesis) {
    using vox_host::EngineSource;
    if (name == "oracle") {
        if (oracle.target == nullptr) throw UsageError("the oracle engine needs --clean (the signal to give back)");
        oracle_ = oracle_engine_create(oracle.kind, as_the_stream_sees_it(oracle.kind, *oracle.input),
                                       as_the_stream_sees_it(oracle.kind, *oracle.target));
        if (oracle_ == nullptr) throw RunError(name, "no engine (out of memory)");
    } else if (name == EngineSource::kNeutralName) {
        // The runner's neutral engine has the designed synthesis's mask under
        // either synthesis, as the evaluation has always measured it.
        source_ = std::make_unique<EngineSource>(name, "", network, vox::Synthesis::designed);
    } else if (ends_with(name, ".so")) {
        source_ = std::make_unique<EngineSource>(name, "", network, synthesis);
    } else {
        source_ = std::make_unique<EngineSource>("", name, network, synthesis, engine_library);
    }
}

EngineChoice::~EngineChoice() { oracle_engine_destroy(oracle_); }

}  // namespace vox_eval
