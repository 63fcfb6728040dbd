// The failure lines of the network libraries, one line on standard output:
// "[ERR][<function>]<place>:<message>". Fixed strings only; nothing else is
// printed by a block call.
#pragma once

#include <cstdio>

namespace vox {

inline void report_failure(const char* function, int place, const char* message) {
    std::printf("[ERR][%s]%d:", function, place);
    std::puts(message);
}

}  // namespace vox
