// How the noise suppressor's mask becomes its output, as every C++ part of
// the project names it: the model file's field, the engine's query, the
// hosts' options and plug-in properties, the library's own choice.
//   designed  each bin rebuilt from the masked compressed magnitude (the
//             devices' synthesis, which their networks are trained for)
//   full      the mask as a gain on each analysed bin, so a mask of 1 gives
//             the input back
//   none      the echo canceller's networks, which have no synthesis; in the
//             engine's query, "not told"
// The numbers are the engine's (NN_SYNTHESIS_*, VOX_SYNTHESIS_*). The noise
// suppressor's NsSynthesis counts the same two from 0: it is older than the
// engine's query, and both are ABI, so ns_synthesis() converts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "noise_suppressor.h"
#include "nn_engine.h"
#include "vox_engine.h"

namespace vox {

enum class Synthesis : int32_t { none = 0, designed = 1, full = 2 };

static_assert(int32_t(Synthesis::none) == NN_SYNTHESIS_UNKNOWN && int32_t(Synthesis::none) == VOX_SYNTHESIS_NONE);
static_assert(int32_t(Synthesis::designed) == NN_SYNTHESIS_DESIGNED &&
              int32_t(Synthesis::designed) == VOX_SYNTHESIS_DESIGNED);
static_assert(int32_t(Synthesis::full) == NN_SYNTHESIS_FULL && int32_t(Synthesis::full) == VOX_SYNTHESIS_FULL);

// "none", "designed", "full": the options' values, the model file's meta
// and the messages.
constexpr const char* synthesis_name(Synthesis synthesis) {
    switch (synthesis) {
        case Synthesis::designed: return "designed";
        case Synthesis::full: return "full";
        case Synthesis::none: break;
    }
    return "none";
}

// The synthesis a name names; nothing for any other text.
constexpr std::optional<Synthesis> synthesis_named(std::string_view name) {
    for (const Synthesis synthesis : {Synthesis::none, Synthesis::designed, Synthesis::full})
        if (name == synthesis_name(synthesis)) return synthesis;
    return std::nullopt;
}

// The engine's number (VOX_SYNTHESIS_*, NN_SYNTHESIS_*) and back; a number
// the engine does not define is none.
constexpr int32_t engine_synthesis(Synthesis synthesis) { return static_cast<int32_t>(synthesis); }
constexpr Synthesis synthesis_of_engine(int32_t number) {
    return number == NN_SYNTHESIS_DESIGNED ? Synthesis::designed
           : number == NN_SYNTHESIS_FULL   ? Synthesis::full
                                           : Synthesis::none;
}

// The noise suppressor's number (NsSynthesis) of designed or full, and back;
// a number it does not define is none.
constexpr NsSynthesis ns_synthesis(Synthesis synthesis) {
    return synthesis == Synthesis::full ? NS_SYNTHESIS_FULL : NS_SYNTHESIS_DESIGNED;
}
constexpr Synthesis synthesis_of_ns(int number) {
    return number == NS_SYNTHESIS_DESIGNED ? Synthesis::designed
           : number == NS_SYNTHESIS_FULL   ? Synthesis::full
                                           : Synthesis::none;
}

}  // namespace vox
