// Recorded vectors: compare a result with a file in tests/data, or write the
// file when VOX_RECORD=1 (recordings are made from the 32-bit ARM build).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vox_test {

inline bool recording() {
    const char* flag = std::getenv("VOX_RECORD");
    return flag && std::string(flag) == "1";
}

inline std::string testdata_path(const std::string& name) { return std::string(VOX_TESTDATA_DIR) + "/" + name; }

// Compares `samples` with the int16 little-endian file `name`, reporting the
// first differing sample and how many differ; records it instead under
// VOX_RECORD=1.
inline void expect_matches_recording(const std::string& name, const std::vector<int16_t>& samples,
                                     int block_samples = 1024) {
    static_assert(sizeof(int16_t) == 2, "int16");
    const std::string path = testdata_path(name);
    if (recording()) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
        ASSERT_TRUE(out.good()) << "cannot write " << path;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing recording " << path << " (record it with VOX_RECORD=1)";
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), samples.size() * 2) << path;
    std::vector<int16_t> recorded(samples.size());
    for (size_t i = 0; i < recorded.size(); ++i)
        recorded[i] =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    size_t differing = 0, first = recorded.size();
    for (size_t i = 0; i < recorded.size(); ++i)
        if (recorded[i] != samples[i]) {
            if (differing++ == 0) first = i;
        }
    EXPECT_EQ(differing, 0u) << path << ": first difference at sample " << first << " (block " << first / block_samples
                             << "): recorded " << (first < recorded.size() ? recorded[first] : 0) << ", got "
                             << (first < samples.size() ? samples[first] : 0);
}

// For the fast build (fast_math.h): `samples` against the recording within
// `max_difference` per sample, with the number of differing samples, the
// largest difference and the signal-to-difference ratio reported. The
// recordings come from the exact build, so VOX_RECORD=1 is refused here.
inline void expect_near_recording(const std::string& name, const std::vector<int16_t>& samples, int max_difference,
                                  double min_snr_db) {
    const std::string path = testdata_path(name);
    ASSERT_FALSE(recording()) << "recordings are made from the exact build, not the fast one";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing recording " << path;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), samples.size() * 2) << path;
    size_t differing = 0;
    int largest = 0;
    double signal = 0.0, noise = 0.0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const int recorded =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
        const int d = samples[i] - recorded;
        if (d != 0) ++differing;
        if (std::abs(d) > largest) largest = std::abs(d);
        signal += static_cast<double>(recorded) * recorded;
        noise += static_cast<double>(d) * d;
    }
    const double snr_db = noise > 0.0 ? 10.0 * std::log10(signal / noise) : INFINITY;
    std::printf("%s: %zu of %zu samples differ, by at most %d; SNR %.1f dB\n", name.c_str(), differing, samples.size(),
                largest, snr_db);
    EXPECT_LE(largest, max_difference) << path;
    EXPECT_GE(snr_db, min_snr_db) << path;
}

// The hashes of a recording of engine tensors (below), one per line.
inline std::vector<uint64_t> recorded_hashes(const std::string& name) {
    std::ifstream in(testdata_path(name));
    std::vector<uint64_t> recorded;
    uint64_t h;
    while (in >> std::hex >> h) recorded.push_back(h);
    return recorded;
}

// The same for a text file with one 64-bit hash per line (engine tensors).
inline void expect_hashes_match_recording(const std::string& name, const std::vector<uint64_t>& hashes) {
    const std::string path = testdata_path(name);
    if (recording()) {
        std::ofstream out(path);
        for (uint64_t h : hashes) out << std::hex << h << "\n";
        ASSERT_TRUE(out.good()) << "cannot write " << path;
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << "missing recording " << path << " (record it with VOX_RECORD=1)";
    std::vector<uint64_t> recorded;
    uint64_t h;
    while (in >> std::hex >> h) recorded.push_back(h);
    ASSERT_EQ(recorded.size(), hashes.size()) << path;
    for (size_t i = 0; i < hashes.size(); ++i) ASSERT_EQ(recorded[i], hashes[i]) << path << " line " << i + 1;
}

}  // namespace vox_test
