// The engine reproduces PyTorch: for every reference file under tests/data
// (engine_reference_*.bin, written by train/record_reference.py from
// train/network.py's MaskNet), the recorded input tensors of consecutive
// calls go through nn_forward and the outputs must agree with PyTorch's.
// Tolerance: |engine - PyTorch| <= 2e-5 * (1 + |PyTorch|) on every logit and
// state value.
//
// A reference names its model: a synthetic one (made here from its seed,
// byte for byte the file PyTorch ran) or a file of the repository such as
// models/ns_designed.vxm. Every models/*.vxm needs a reference.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "engine_test_support.h"

namespace {

using namespace vox_engine_test;
namespace fs = std::filesystem;

// A PyTorch value of 4 allows an error of 2e-5 * 5 = 1e-4; a value of 0 allows 2e-5.
constexpr double kTolerance = 2e-5;

struct Array {
    int dtype = 0;  // 1 int16, 2 float32, 3 text, 4 uint32
    // The elements exactly as stored in the file. They are copied into floats without swapping, so
    // they must be in the host's byte order.
    std::vector<uint8_t> bytes;
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

// Besides "model" and "model_crc", the keys have the form path/call/tensor, with calls numbered
// from 0.
struct Reference {
    std::string file;
    std::map<std::string, Array> arrays;
    bool has(const std::string& name) const { return arrays.count(name) != 0; }
    // Throws when the name is absent, so a call that has logits but lacks another tensor stops the
    // test instead of being passed over.
    const Array& at(const std::string& name) const { return arrays.at(name); }
};

// Layout: 8 bytes of magic, the unpacked length at 8, the packed length at 12, and a zlib stream
// from 16 to the end. Unpacked, it is a run of records: one byte of name length, the name, one
// byte of dtype, a 32-bit element count, the elements. On failure error says why.
bool read_reference(const fs::path& path, Reference& ref, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size is tested first, so the magic and both lengths can be read without running past the
    // end.
    if (file.size() < 16 || std::memcmp(file.data(), "VXREF1\0\0", 8) != 0)
        return error = "not a reference file", false;
    std::vector<uint8_t> payload(vox_test::get_u32(file, 8));
    // uncompress takes the room available in size and returns the length it wrote, which must then
    // equal the length the header promised.
    uLongf size = payload.size();
    if (vox_test::get_u32(file, 12) != file.size() - 16 ||
        uncompress(payload.data(), &size, file.data() + 16, file.size() - 16) != Z_OK || size != payload.size()) {
        return error = "damaged payload", false;
    }
    ref.file = path.filename().string();
    for (size_t at = 0; at < payload.size();) {
        const size_t name_length = payload[at++];
        // The 5 bytes after the name are the dtype and the count. With a 4-byte name starting at
        // 1, the payload must hold at least 1 + 4 + 5 = 10 bytes.
        if (at + name_length + 5 > payload.size()) return error = "damaged record", false;
        const std::string name(payload.begin() + long(at), payload.begin() + long(at + name_length));
        at += name_length;
        Array a;
        a.dtype = payload[at++];
        const size_t count = vox_test::get_u32(payload, at);
        at += 4;
        // The count is in elements, not bytes: 3 elements take 6 bytes as int16, 3 as text and 12
        // as float32 or uint32.
        const size_t width = a.dtype == 1 ? 2 : a.dtype == 3 ? 1 : 4;
        if (at + count * width > payload.size()) return error = "damaged record " + name, false;
        a.bytes.assign(payload.begin() + long(at), payload.begin() + long(at + count * width));
        at += count * width;
        ref.arrays[name] = std::move(a);
    }
    // Both tests read these entries through at(), which would throw without them.
    if (!ref.has("model") || !ref.has("model_crc")) return error = "no model named", false;
    return true;
}

std::vector<Reference> references() {
    std::vector<Reference> refs;
    for (const auto& item : fs::directory_iterator(VOX_TESTDATA_DIR)) {
        const std::string name = item.path().filename().string();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        if (name.rfind("engine_reference_", 0) != 0 || item.path().extension() != ".bin") continue;
        Reference ref;
        std::string error;
        EXPECT_TRUE(read_reference(item.path(), ref, error)) << name << ": " << error;
        refs.push_back(std::move(ref));
    }
    return refs;
}

// The model file a reference names; false when it cannot be had.
bool model_file(const std::string& source, const vox_test::TempDir& dir, std::string& path, std::string& error) {
    if (source.rfind("synthetic:", 0) == 0) {
        // synthetic:<network>:<synthesis>:<seed>
        const size_t a = source.find(':', 10), b = source.find(':', a + 1);
        // In "synthetic:ns:full:7" the colons are at 12 and 17, so the network is the 2 characters
        // from 10, the synthesis the 4 from 13, and the seed what follows 17.
        const std::string network = source.substr(10, a - 10), synthesis = source.substr(a + 1, b - a - 1);
        const ModelNetwork n = network == "aec" ? ModelNetwork::aec : ModelNetwork::ns;
        const vox::Synthesis s = vox::synthesis_named(synthesis).value_or(vox::Synthesis::designed);
        // The file is written into the caller's folder, which must outlive the use of path.
        path = dir.file("synthetic.vxm");
        vox_test::write_file(path, vox_test::synthetic_model_bytes(n, s, std::stoull(source.substr(b + 1))));
        return true;
    }
    path = std::string(VOX_SOURCE_DIR) + "/" + source;
    if (!fs::exists(path)) return error = source + " is missing from the repository", false;
    return true;
}

// Points refs at a call's recorded input tensors.
void point(const Reference& ref, const std::string& prefix, int inputs, NnTensorRef* refs) {
    for (int k = 0; k < inputs; ++k) {
        const Array& a = ref.at(prefix + "in" + std::to_string(k));
        refs[k] = NnTensorRef{};
        // The reference borrows the recorded bytes, so ref must outlive the forward call. The cast
        // is there because the field is a pointer to non-const data.
        refs[k].data = const_cast<uint8_t*>(a.bytes.data());
        // The byte size is the only field set that differs between int16 and float32 recordings of
        // the same tensor.
        refs[k].bytes = int32_t(a.bytes.size());
    }
}

// The recorded array sets how many values are compared, so got must hold at least that many
// floats.
double max_error(const float* got, const Array& want) {
    std::vector<float> values(want.bytes.size() / 4);
    std::memcpy(values.data(), want.bytes.data(), want.bytes.size());
    return max_scaled_error(got, std::vector<double>(values.begin(), values.end()));
}

TEST(EngineReference, ReproducesPyTorchOnEveryRecordedModelAndPath) {
    const std::vector<Reference> refs = references();
    ASSERT_FALSE(refs.empty()) << "no engine_reference_*.bin in " << VOX_TESTDATA_DIR;
    for (const Reference& ref : refs) {
        SCOPED_TRACE(ref.file);
        // A new folder for each reference, since synthetic models share one file name. It is
        // declared before the engine and so outlives it.
        vox_test::TempDir dir;
        std::string path, error;
        ASSERT_TRUE(model_file(ref.at("model").text(), dir, path, error)) << error;
        char message[512] = "";
        EnginePtr engine(vox_engine_create(path.c_str(), message, sizeof message));
        ASSERT_NE(engine, nullptr) << message;
        VoxEngineInfo info{};
        ASSERT_EQ(vox_engine_info(engine.get(), &info), 0);
        // With other weights every comparison below would fail for the wrong reason, so a
        // differing checksum ends the test with the command that records anew.
        ASSERT_EQ(info.model_crc, vox_test::get_u32(ref.at("model_crc").bytes, 0))
            << path << " is not the model the reference was recorded from: "
            << "run /usr/bin/python3 train/record_reference.py " << ref.at("model").text();

        const bool noise = info.network == VOX_NETWORK_NOISE_SUPPRESSOR;
        const std::vector<Path> paths =
            noise ? std::vector<Path>{Path::ns_int16, Path::ns_float32} : std::vector<Path>{Path::aec};
        for (Path p : paths) {
            const uint32_t handle = open_ready(engine.get(), network_of(p));
            ASSERT_NE(handle, 0u);
            int calls = 0;
            // The calls are counted by looking for their logits; the first number without any ends
            // the loop.
            for (; ref.has(std::string(path_name(p)) + "/" + std::to_string(calls) + "/logits"); ++calls) {
                const std::string prefix = std::string(path_name(p)) + "/" + std::to_string(calls) + "/";
                NnTensorRef tensors[4];
                point(ref, prefix, noise ? 3 : 4, tensors);
                const NnOutputs* out = engine->ops->nn_forward(engine.get(), handle, tensors);
                ASSERT_NE(out, nullptr) << prefix;
                const EngineOutputs got = by_meaning(p, out);
                EXPECT_LE(max_error(got.logits, ref.at(prefix + "logits")), kTolerance) << prefix << "logits";
                EXPECT_LE(max_error(got.hidden, ref.at(prefix + "hidden")), kTolerance) << prefix << "hidden";
                EXPECT_LE(max_error(got.cell, ref.at(prefix + "cell")), kTolerance) << prefix << "cell";
            }
            // Without this a path that has no recorded calls would pass, as the loop would compare
            // nothing.
            EXPECT_GE(calls, 2) << path_name(p) << ": consecutive calls recorded";
            engine->ops->nn_close_raw(engine.get(), handle);
        }
    }
}

// Checks only that a reference names each model; whether the outputs agree is left to the test
// above.
TEST(EngineReference, EveryShippedModelHasItsReference) {
    const fs::path models = fs::path(VOX_SOURCE_DIR) / "models";
    if (!fs::exists(models)) GTEST_SKIP() << "no models/ in the repository yet";
    std::vector<std::string> recorded;
    for (const Reference& ref : references()) recorded.push_back(ref.at("model").text());
    for (const auto& item : fs::directory_iterator(models)) {
        if (item.path().extension() != ".vxm") continue;
        // Compared as plain text, so a reference must name the model with this exact relative path
        // and forward slashes.
        const std::string name = "models/" + item.path().filename().string();
        EXPECT_NE(std::find(recorded.begin(), recorded.end(), name), recorded.end())
            << name << " has no reference outputs: run /usr/bin/python3 train/record_reference.py " << name;
    }
}

}  // namespace
