// Peer libraries found at configure time, timed on the same audio: each
// benchmark processes `samples` samples per iteration at 16 kHz; the summary
// scales its time to 1024 samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vox_bench {

struct PeerRow {
    std::string label;      // what the table shows
    std::string benchmark;  // registered benchmark name
    int samples;            // samples per iteration
};

// Registers the benchmarks of every peer that was built in and returns their
// rows. `mic` and `ref` are whole signals, a multiple of 1024 samples long.
std::vector<PeerRow> register_peer_benchmarks(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref);

}  // namespace vox_bench
