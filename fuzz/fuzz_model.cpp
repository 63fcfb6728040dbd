// Fuzzes the engine's model loader: vox_engine_create on malformed,
// truncated and hostile model files, and a network opened and run on every
// file it takes.
//
// Input layout (see fuzz/make_model_seeds.py):
//   byte 0     bit 0: rewrite the trailer with the right CRC-32, so that the
//              checks behind the checksum (finite weights, success) are
//              reached; bit 1: pad with 0x3C bytes instead of zeros
//   bytes 1-4  the file's length, little-endian, at most 8 MiB; 0: the rest
//              of the input as it is
//   the rest   the file's first bytes (header, table, meta, ...); the file is
//              padded to its length, or cut to it.
//
// A file the engine refuses must give NULL and one line "<path>: <fault>"
// without control characters (names read from the file are escaped). A file
// it takes must tell its kind (through vox_engine_info and the synthesis
// query of its table alike), open with the matching descriptors, and run a
// block.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nn_contract.h"
#include "nn_tensors.h"
#include "vox_engine.h"

namespace {

constexpr size_t kMaxFileBytes = size_t{8} << 20;

class MemFile {
public:
    MemFile() : fd_(memfd_create("model.vxm", 0)) {
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() { close(fd_); }
    void set(const std::vector<uint8_t>& bytes) {
        if (ftruncate(fd_, 0) != 0) std::abort();
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(done));
            if (n <= 0) std::abort();
            done += size_t(n);
        }
    }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

std::vector<uint8_t> model_file(const uint8_t* data, size_t size) {
    const uint8_t flags = data[0];
    uint32_t length = 0;
    std::memcpy(&length, data + 1, 4);
    std::vector<uint8_t> file(data + 5, data + size);
    if (length != 0) file.resize(std::min<size_t>(length, kMaxFileBytes), (flags & 2) ? 0x3C : 0);
    if ((flags & 1) && file.size() >= 4) {
        const size_t body = file.size() - 4;
        const uint32_t crc = uint32_t(crc32_z(crc32_z(0, Z_NULL, 0), file.data(), body));
        for (int k = 0; k < 4; ++k) file[body + size_t(k)] = uint8_t(crc >> (8 * k));
    }
    return file;
}

// A network of the model's kind opens with the libraries' descriptors and
// runs a block of silence.
void run_block(NnEngine* engine, bool noise) {
    const NnInputConfig* ns = vox::contract::kNsInputs;
    const NnInputConfig* aec = vox::contract::kAecInputs;
    uint32_t handle = 0;
    FUZZ_CHECK(engine->ops->nn_open_raw(engine, 0, noise ? 3 : 4, noise ? ns : aec, &handle) == 0);
    FUZZ_CHECK(handle != 0);
    FUZZ_CHECK(engine->ops->nn_init_raw(engine, handle, 0, 0, 0, 0, 1) == 0);
    std::vector<int16_t> features(3 * 257 * 8 * 2, 0), h(384, 0), c(384, 0);
    NnTensorRef refs[4] = {};
    const int32_t feature_bytes = noise ? vox::contract::kNsFeatureBytesInt16 : vox::contract::kAecFeatureBytes;
    refs[0].data = features.data();
    refs[0].bytes = feature_bytes;
    if (noise) {
        refs[1] = {0, h.data(), 768, 0, 0};
        refs[2] = {0, c.data(), 768, 0, 0};
    } else {
        refs[1] = {0, features.data() + 6168, feature_bytes, 0, 0};
        refs[2] = {0, h.data(), 768, 0, 0};
        refs[3] = {0, c.data(), 768, 0, 0};
    }
    FUZZ_CHECK(engine->ops->nn_forward(engine, handle, refs) != nullptr);
    FUZZ_CHECK(engine->ops->nn_close_raw(engine, handle) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    static MemFile file;
    file.set(model_file(data, size));

    char err[512];
    std::memset(err, 0x55, sizeof err);
    NnEngine* engine = vox_engine_create(file.path().c_str(), err, sizeof err);
    if (engine == nullptr) {
        const std::string message(err);
        FUZZ_CHECK(message.size() < sizeof err);
        FUZZ_CHECK(message.rfind(file.path() + ": ", 0) == 0);
        FUZZ_CHECK(message.size() > file.path().size() + 2);
        FUZZ_CHECK(message.find('\n') == std::string::npos);
        for (unsigned char c : message) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
        return 0;
    }
    VoxEngineInfo info{};
    FUZZ_CHECK(vox_engine_info(engine, &info) == 0);
    const bool noise = info.network == VOX_NETWORK_NOISE_SUPPRESSOR;
    FUZZ_CHECK(noise ? info.synthesis == VOX_SYNTHESIS_DESIGNED || info.synthesis == VOX_SYNTHESIS_FULL
                     : info.network == VOX_NETWORK_ECHO_CANCELLER && info.synthesis == VOX_SYNTHESIS_NONE);
    FUZZ_CHECK(engine->ops->reserved[NN_SYNTHESIS_TAG_ENTRY] == NN_SYNTHESIS_TAG);
    void* const query = engine->ops->reserved[NN_SYNTHESIS_ENTRY];
    FUZZ_CHECK(query != nullptr);
    const int32_t told = reinterpret_cast<NnSynthesisQuery>(query)(engine);
    FUZZ_CHECK(told == (info.synthesis == VOX_SYNTHESIS_DESIGNED ? NN_SYNTHESIS_DESIGNED
                        : info.synthesis == VOX_SYNTHESIS_FULL   ? NN_SYNTHESIS_FULL
                                                                 : NN_SYNTHESIS_UNKNOWN));
    run_block(engine, noise);
    vox_engine_destroy(engine);
    return 0;
}
