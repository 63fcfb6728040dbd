// The noise suppressor's warm-up: what every host (voxproc, the evaluation
// runner, the plug-ins, the Python package) runs through a noise suppressor
// right after creating or resetting it, before the stream's first block.
//
// From its starting state (zero history, zero recurrent states) the network
// takes speech that begins at once for noise and suppresses it, and needs
// seconds of the stream to recover: speech from the first sample came back
// at about 16 dB SNR over its first 3 s, against about 50 dB when a second
// of silence led in. Half a second of digital silence in front settles the
// recurrent states where speech after a pause finds them (about 48 dB over
// the first 3 s of the same clips; 2 blocks already give 45 dB, 16 blocks
// 49 dB), for the CPU of a few block calls.
//
// The warm-up's outputs are discarded: they are not part of the stream, so
// the stream's delay, length and alignment are those of the library alone.
// It allocates nothing, takes no lock and makes no system call (a 2 KiB
// output buffer on the stack, the silence a constant): it may run wherever
// the block calls may, for the time of kNsWarmUpBlocks of them at once.
#pragma once

#include <cstdint>

#include "noise_suppressor.h"

namespace vox {

// Blocks of silence run before a stream: 8 x 1024 samples, 0.5 s at 16 kHz.
constexpr int kNsWarmUpBlocks = 8;

// Runs kNsWarmUpBlocks blocks of zeros through `block(in, out)`, which makes
// one block call of the stream and tells whether it succeeded; stops at the
// first failure and returns false then.
template <typename BlockCall>
bool run_ns_warm_up(BlockCall&& block) {
    static const int16_t silence[NS_BLOCK_SAMPLES] = {};
    int16_t discarded[NS_BLOCK_SAMPLES];
    for (int i = 0; i < kNsWarmUpBlocks; ++i) {
        if (!block(silence, discarded)) return false;
    }
    return true;
}

using NsBlockFunction = NsStatus (*)(NsInstance*, const int16_t*, int16_t*, unsigned);

// The warm-up of an instance through the stream's own block function
// (ns_process_block or ns_process_block_float32) and mix: NS_OK, or the
// status of the block call that failed.
inline NsStatus ns_warm_up(NsInstance* ns, NsBlockFunction block_function, unsigned mix_percent) {
    NsStatus status = NS_OK;
    run_ns_warm_up([&](const int16_t* in, int16_t* out) {
        status = block_function(ns, in, out, mix_percent);
        return status == NS_OK;
    });
    return status;
}

}  // namespace vox
