// Symbols are hidden by default; the version script of each library lists what
// it exports, and this macro marks the definitions.
#pragma once
#define VOX_EXPORT __attribute__((visibility("default")))
