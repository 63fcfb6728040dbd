// Model files (.vxm, engine/MODEL_FORMAT.md) for the tests, the benchmark and
// the fuzzer: the bytes train/vxm.py writes, from given tensors or from the
// synthetic weights of a seed (the same floats as vxm.synthetic_tensors, so
// that reference outputs recorded in PyTorch for a synthetic model hold for
// the model made here).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "synthesis.h"

namespace vox_test {

enum class ModelNetwork { ns = 1, aec = 2 };

// The ten tensors in table order (input.scale, input.bias, lstm.0.w_ih,
// lstm.0.w_hh, lstm.0.bias, lstm.1.w_ih, lstm.1.w_hh, lstm.1.bias,
// output.weight, output.bias), each row-major.
struct ModelTensors {
    ModelNetwork network = ModelNetwork::ns;
    std::vector<std::vector<float>> values;  // 10 tensors
};

extern const char* const kTensorNames[10];
// Shape of tensor `index` of a network: {rows, cols}, cols 0 for a vector.
void tensor_shape(ModelNetwork network, int index, uint32_t* rows, uint32_t* cols);

ModelTensors synthetic_tensors(ModelNetwork network, uint64_t seed);
// vxm.synthetic_meta as compact JSON.
std::string synthetic_meta(ModelNetwork network, vox::Synthesis synthesis, uint64_t seed);

// The file's bytes as vxm.model_bytes lays them out: header, table, meta,
// tensors in table order, CRC-32. `data_order`, when given, lists the tensor
// indices in the order their data follow one another instead (the table
// stays in its order): a reader must take any order.
std::vector<uint8_t> model_bytes(const ModelTensors& tensors, vox::Synthesis synthesis, const std::string& meta,
                                 const std::vector<int>& data_order = {});
std::vector<uint8_t> synthetic_model_bytes(ModelNetwork network, vox::Synthesis synthesis, uint64_t seed);

// The tensors of a model file in memory, found through its table (the file
// is taken as valid: check it with the engine first). False if it does not
// even have the shape of one.
bool read_tensors(const std::vector<uint8_t>& bytes, ModelTensors& tensors);

// Little-endian fields of a file in memory.
uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t offset);
void put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
// Rewrites the trailer with the CRC-32 of the bytes before it.
void fix_crc(std::vector<uint8_t>& bytes);

// Writes `bytes` to `path`; aborts on failure.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
// The whole file, empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

// A fresh directory under $TMPDIR (or /tmp), removed with its files by the
// destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace vox_test
