/*
 * Builds model files in memory and takes them apart again. Seeded weights and a JSON note go into
 * one byte vector as header, tensor table, note, tensor data and checksum; the reader finds the
 * data again through the table. Writer, reader and generator share one tensor numbering, 0 to 9,
 * and one shape function, so a change to either affects all three. File and temporary directory
 * helpers complete the set.
 */
#include "vxm_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vox_test {
namespace {

constexpr uint32_t kBins = 257, kHidden = 192, kGates = 4 * kHidden;
constexpr size_t kHeaderBytes = 64, kEntryBytes = 64, kNameBytes = 40;

// For ns this gives 514 inputs and 257 outputs, for aec 1542 and 771.
uint32_t features_in(ModelNetwork n) { return n == ModelNetwork::ns ? 2 * kBins : 6 * kBins; }
uint32_t features_out(ModelNetwork n) { return n == ModelNetwork::ns ? kBins : 3 * kBins; }

// vxm._uniform24: splitmix64 of seed * 2^32 + tensor * 2^24 + i, its top 24
// bits as a value in [-1, 1).
double uniform24(uint64_t seed, uint64_t tensor, uint64_t i) {
    // The fields stay apart as long as i is below 2^24; the largest tensor, 768 x 1542 for aec,
    // has 1184256 values. Only the low 32 bits of the seed survive the shift.
    uint64_t x = (seed << 32) + (tensor << 24) + i + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // The top 24 bits run from 0 to 16777215, so 0 gives -1, 8388608 gives 0 and the largest gives
    // just under 1.
    return (double(x >> 40) - 8388608.0) / 8388608.0;
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

const char* network_name(ModelNetwork n) { return n == ModelNetwork::ns ? "ns" : "aec"; }

}  // namespace

// The position in this list is the tensor's index in ModelTensors::values, in tensor_shape and in
// data_order, so the order must not change in one place alone.
const char* const kTensorNames[10] = {
    "input.scale", "input.bias",  "lstm.0.w_ih", "lstm.0.w_hh",   "lstm.0.bias",
    "lstm.1.w_ih", "lstm.1.w_hh", "lstm.1.bias", "output.weight", "output.bias",
};

// The index must be 0 to 9. Only the first layer's w_ih depends on the network's input width; the
// second layer takes the 192 hidden values of the first.
void tensor_shape(ModelNetwork network, int index, uint32_t* rows, uint32_t* cols) {
    const uint32_t f = features_in(network), o = features_out(network);
    const uint32_t shapes[10][2] = {
        {f, 0},      {f, 0},       {kGates, f}, {kGates, kHidden}, {kGates, 0}, {kGates, kHidden}, {kGates, kHidden},
        {kGates, 0}, {o, kHidden}, {o, 0},
    };
    *rows = shapes[index][0];
    *cols = shapes[index][1];
}

ModelTensors synthetic_tensors(ModelNetwork network, uint64_t seed) {
    // vxm._SYNTHETIC_SCALE; input.scale is 1 + v / 4.
    const double scale[10] = {0.25, 0.25, 1.0 / 16, 1.0 / 16, 1.0 / 16, 1.0 / 16, 1.0 / 16, 1.0 / 16, 0.25, 0.25};
    ModelTensors t;
    t.network = network;
    t.values.resize(10);
    for (int k = 0; k < 10; ++k) {
        uint32_t rows, cols;
        tensor_shape(network, k, &rows, &cols);
        // A vector has cols 0, which counts as one column here, or its size would come out as
        // zero.
        const size_t count = size_t(rows) * (cols ? cols : 1);
        t.values[k].resize(count);
        for (size_t i = 0; i < count; ++i) {
            const double v = uniform24(seed, uint64_t(k), i);
            // Tensor 0 is centred on 1 and spans 0.75 to 1.25; the others are centred on 0.
            t.values[k][i] = float(k == 0 ? 1.0 + v * 0.25 : v * scale[k]);
        }
    }
    return t;
}

std::string synthetic_meta(ModelNetwork network, vox::Synthesis synthesis, uint64_t seed) {
    return std::string("{\"synthetic\":true,\"network\":\"") + network_name(network) + "\",\"synthesis\":\"" +
           vox::synthesis_name(synthesis) + "\",\"seed\":" + std::to_string(seed) + "}";
}

// All offsets are worked out before any byte is written, since the header and table come first but
// point at what follows. Each tensor must already have the size tensor_shape gives, because sizes
// here come from the values and the table's shapes from that function.
std::vector<uint8_t> model_bytes(const ModelTensors& tensors, vox::Synthesis synthesis, const std::string& meta,
                                 const std::vector<int>& data_order) {
    const ModelNetwork n = tensors.network;
    std::vector<int> order = data_order;
    if (order.empty()) {
        for (int k = 0; k < 10; ++k) order.push_back(k);
    }
    const uint32_t table_offset = kHeaderBytes;
    uint32_t at = table_offset + uint32_t(kEntryBytes * 10);
    const uint32_t meta_offset = meta.empty() ? 0 : at;
    at += uint32_t(meta.size());
    // Tensor data starts on a multiple of 4. With 5 bytes of meta, at is 64 + 640 + 5 = 709 and
    // moves to 712; an aligned value stays put.
    at += (4 - at % 4) % 4;
    const uint32_t data_start = at;

    std::vector<uint8_t> out(std::begin("VXMODEL"), std::end("VXMODEL"));  // 8 bytes with the NUL
    // These 14 fields and the 8 bytes before them fill the 64-byte header. The network lands at
    // offset 12 and the table offset at 48, where read_tensors looks for them.
    for (uint32_t v : {1u, uint32_t(n), uint32_t(synthesis), 8u, kBins, features_in(n), kHidden, 2u, features_out(n),
                       10u, table_offset, meta_offset, uint32_t(meta.size()), 0u}) {
        append_u32(out, v);
    }
    uint32_t data_offset[10], data_at = data_start;
    // A given data_order must name each index once, or an entry of data_offset stays unset. With
    // {1, 0, ...} for ns, tensor 1 sits at data_start and tensor 0 follows 2056 bytes later.
    for (int k : order) {
        data_offset[k] = data_at;
        data_at += uint32_t(4 * tensors.values[size_t(k)].size());
    }
    for (int k = 0; k < 10; ++k) {
        uint32_t rows, cols;
        tensor_shape(n, k, &rows, &cols);
        char name[kNameBytes] = {};
        std::strncpy(name, kTensorNames[k], sizeof name - 1);
        out.insert(out.end(), name, name + kNameBytes);
        // Six fields after the 40-byte name make a 64-byte entry, with the data offset at byte 60
        // of it.
        for (uint32_t v : {cols ? 2u : 1u, rows, cols, 0u, 0u, data_offset[k]}) append_u32(out, v);
    }
    out.insert(out.end(), meta.begin(), meta.end());
    out.resize(data_start, 0);
    // The same order as in the offset pass above, or the table would point at the wrong tensors.
    for (int k : order) {
        for (float v : tensors.values[size_t(k)]) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            append_u32(out, bits);
        }
    }
    // Room for the checksum, which fix_crc writes over the last four bytes.
    append_u32(out, 0);
    fix_crc(out);
    return out;
}

std::vector<uint8_t> synthetic_model_bytes(ModelNetwork network, vox::Synthesis synthesis, uint64_t seed) {
    return model_bytes(synthetic_tensors(network, seed), synthesis, synthetic_meta(network, synthesis, seed));
}

// Entries are matched by name, so the table may be in any order. Sizes come from tensor_shape, not
// from the rows and cols stored in the entry. After a false return, tensors may be partly filled.
bool read_tensors(const std::vector<uint8_t>& bytes, ModelTensors& tensors) {
    if (bytes.size() < kHeaderBytes + 4) return false;
    const uint32_t network = get_u32(bytes, 12), table = get_u32(bytes, 48);
    if (network != 1 && network != 2) return false;
    tensors.network = ModelNetwork(network);
    tensors.values.assign(10, {});
    for (int i = 0; i < 10; ++i) {
        const size_t entry = table + kEntryBytes * size_t(i);
        if (entry + kEntryBytes > bytes.size()) return false;
        // strnlen stops at 40 bytes, so a name that fills its field without a NUL does not run
        // into the next one.
        const std::string name(reinterpret_cast<const char*>(&bytes[entry]),
                               strnlen(reinterpret_cast<const char*>(&bytes[entry]), kNameBytes));
        const auto* found =
            std::find_if(std::begin(kTensorNames), std::end(kTensorNames), [&](const char* n) { return name == n; });
        if (found == std::end(kTensorNames)) return false;
        const int k = int(found - std::begin(kTensorNames));
        uint32_t rows, cols;
        tensor_shape(tensors.network, k, &rows, &cols);
        const size_t count = size_t(rows) * (cols ? cols : 1), offset = get_u32(bytes, entry + 60);
        if (offset + 4 * count > bytes.size()) return false;
        tensors.values[size_t(k)].resize(count);
        std::memcpy(tensors.values[size_t(k)].data(), &bytes[offset], 4 * count);  // little-endian hosts
    }
    return true;
}

uint32_t get_u32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t value) {
    for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(value >> (8 * k));
}

// Needs at least four bytes, as the last four are taken to be the trailer and left out of the sum.
void fix_crc(std::vector<uint8_t>& bytes) {
    const size_t body = bytes.size() - 4;
    put_u32(bytes, body, uint32_t(crc32_z(crc32_z(0, Z_NULL, 0), bytes.data(), body)));
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // fclose is checked too, because buffered bytes may fail to reach the disk only then.
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vox_test_XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace vox_test
