/*
 * Compiles the included value list into one shared window table.
 */
#include "hannwin.h"

namespace vox {
// The header's extern gives this const array external linkage.
const float hannwin[kFrameSamples] = {
#include "hannwin_table.inc"
};
}
