/*
 * Turns a model file into a Model, refusing anything that departs from the one layout the engine
 * knows. The file is read whole into memory, then a Parser walks it in stages: header, sizes,
 * table, tensor entries, overlaps, checksum, weights. Each stage relies on bounds the earlier ones
 * proved, so their order matters, and the first failure leaves its message in the fault text and
 * ends the walk. Multi-byte values are decoded from single bytes, so neither host byte order nor
 * alignment matters.
 */
#include "model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "printable_text.h"

namespace vox_engine {
namespace {

constexpr size_t kHeaderBytes = 64;
// A table entry is 40 bytes of name, 4 of dimension count, 16 for four dimensions and 4 of data
// offset: 64 in all.
constexpr size_t kEntryBytes = 64;
constexpr size_t kNameBytes = 40;
constexpr size_t kTrailerBytes = 4;
constexpr char kMagic[8] = {'V', 'X', 'M', 'O', 'D', 'E', 'L', '\0'};

// Header fields, by byte offset.
enum HeaderField : size_t {
    kVersionAt = 8,
    kNetworkAt = 12,
    kSynthesisAt = 16,
    kFramesAt = 20,
    kBinsAt = 24,
    kInputsAt = 28,
    kHiddenAt = 32,
    kLayersAt = 36,
    kOutputsAt = 40,
    kTensorCountAt = 44,
    kTableAt = 48,
    kMetaOffsetAt = 52,
    kMetaBytesAt = 56,
    kReservedAt = 60,
};

// Little-endian: bytes 02 01 00 00 give 258. Each byte is widened to uint32_t before its shift, so
// a top byte of 128 or more does not shift into the sign of an int.
uint32_t u32_at(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Copies the bit pattern through memcpy, since reading a uint32_t through a float pointer would
// break the aliasing rules.
float f32_at(const uint8_t* p) {
    const uint32_t bits = u32_at(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The end is exclusive: "bytes 0..64" means bytes 0 to 63.
std::string range_text(uint64_t begin, uint64_t end) {
    return "bytes " + std::to_string(begin) + ".." + std::to_string(end);
}

// One tensor of the file: its name, where its weights go and its shape
// (cols 0 for a vector).
struct TensorSlot {
    // The name is a string literal and values points into the Model being filled, so a slot owns
    // nothing.
    const char* name;
    std::vector<float>* values;
    uint32_t rows, cols;
};

// A half-open stretch [begin, end) of the file that something occupies, with the words that
// describe it in an overlap message.
struct Region {
    uint64_t begin, end;
    std::string what;
};

// Works on the caller's bytes, model and fault by pointer and reference, so all three must outlive
// it. It is meant for one run: regions_ is only ever appended to.
class Parser {
public:
    Parser(const uint8_t* bytes, size_t size, Model& model, std::string& fault)
        : bytes_(bytes), size_(size), model_(model), fault_(fault) {}

    // The && chain stops at the first false. header() proves there are enough bytes for field(),
    // sizes() sets the feature counts that slots() uses, tables() bounds the table that tensors()
    // reads, and tensors() fills the offsets that weights() follows.
    bool run() { return header() && sizes() && tables() && tensors() && no_overlaps() && checksum() && weights(); }

private:
    // Returns false so that a check can report and leave in one statement.
    bool fail(const std::string& message) {
        fault_ = message;
        return false;
    }
    uint32_t field(size_t offset) const { return u32_at(bytes_ + offset); }
    // Bytes before the trailer: where the header, table, blob and data live.
    uint64_t body_bytes() const { return size_ - kTrailerBytes; }

    bool header() {
        // Comes before any other access: field() does no bounds check, and body_bytes() would wrap
        // around for a size below 4.
        if (size_ < kHeaderBytes + kTrailerBytes) {
            return fail("too short for a model file (" + std::to_string(size_) +
                        " bytes; header and checksum alone take 68)");
        }
        if (std::memcmp(bytes_, kMagic, sizeof kMagic) != 0) {
            return fail("not a voicekit model file (no VXMODEL magic)");
        }
        const uint32_t version = field(kVersionAt);
        if (version != kFormatVersion) {
            // The text spells out version 1, so it has to change together with kFormatVersion.
            return fail("format version " + std::to_string(version) + "; this engine reads version 1");
        }
        const uint32_t network = field(kNetworkAt);
        if (network != uint32_t(Network::noise_suppressor) && network != uint32_t(Network::echo_canceller)) {
            return fail("unknown network " + std::to_string(network) + " (1 noise suppressor, 2 echo canceller)");
        }
        model_.network = Network(network);
        const uint32_t synthesis = field(kSynthesisAt);
        if (synthesis > uint32_t(vox::Synthesis::full)) {
            return fail("unknown synthesis " + std::to_string(synthesis) + " (0 none, 1 designed, 2 full)");
        }
        const bool noise = model_.network == Network::noise_suppressor;
        // Refuses when both sides are equal. A noise suppressor with synthesis 0 gives true ==
        // true and fails, an echo canceller with 2 gives false == false and fails; an echo
        // canceller with 0 gives false == true and passes.
        if (noise == (synthesis == uint32_t(vox::Synthesis::none))) {
            return fail(
                std::string("synthesis ") + std::to_string(synthesis) + " does not belong to " +
                (noise ? "a noise-suppressor model (1 designed or 2 full)" : "an echo-canceller model (0 none)"));
        }
        model_.synthesis = vox::Synthesis(synthesis);
        if (field(kReservedAt) != 0) return fail("reserved header word is not 0");
        return true;
    }

    bool sizes() {
        // The counts come from the network kind, not from the file. The header's own numbers only
        // have to agree with them, so no later size is chosen by the file.
        model_.input_features = input_features(model_.network);
        model_.output_features = output_features(model_.network);
        const char* kind = model_.network == Network::noise_suppressor ? "a noise-suppressor" : "an echo-canceller";
        struct Expected {
            const char* name;
            size_t offset;
            uint32_t value;
        };
        const Expected expected[] = {
            {"frames_per_call", kFramesAt, kFramesPerCall},
            {"bins", kBinsAt, kBins},
            {"input_features", kInputsAt, uint32_t(model_.input_features)},
            {"hidden", kHiddenAt, kHidden},
            {"layers", kLayersAt, kLayers},
            {"output_features", kOutputsAt, uint32_t(model_.output_features)},
            {"tensor_count", kTensorCountAt, kTensorCount},
        };
        for (const Expected& e : expected) {
            const uint32_t value = field(e.offset);
            if (value != e.value) {
                return fail(std::string(e.name) + " is " + std::to_string(value) + "; " + kind + " model has " +
                            std::to_string(e.value));
            }
        }
        return true;
    }

    // The tensor table and the JSON blob: inside the body and aligned.
    bool tables() {
        // Offsets are 32-bit in the file but added as 64-bit, so one near 4 GiB plus a length
        // cannot wrap to a small number and pass the end check.
        const uint64_t table = field(kTableAt);
        const uint64_t table_end = table + uint64_t{kTensorCount} * kEntryBytes;
        if (table < kHeaderBytes || table % 4 != 0) {
            return fail("tensor table offset " + std::to_string(table) + " is inside the header or misaligned");
        }
        if (table_end > body_bytes()) {
            return fail("tensor table (" + range_text(table, table_end) + ") runs past the end of the data (" +
                        std::to_string(body_bytes()) + " bytes before the checksum): truncated file?");
        }
        regions_.push_back({0, kHeaderBytes, "the header"});
        regions_.push_back({table, table_end, "the tensor table"});
        const uint64_t meta = field(kMetaOffsetAt);
        const uint64_t meta_bytes = field(kMetaBytesAt);
        // Offset 0 stands for no blob, and model_.meta is then left as it was. A length without an
        // offset is a contradiction and is refused.
        if (meta == 0) {
            if (meta_bytes != 0) return fail("meta_bytes is " + std::to_string(meta_bytes) + " without a meta_offset");
            return true;
        }
        // Only alignment and end are checked here. A non-empty blob that starts inside the header
        // or the table gets past this point and is caught by no_overlaps().
        if (meta % 4 != 0) return fail("meta blob offset " + std::to_string(meta) + " is not a multiple of 4");
        if (meta + meta_bytes > body_bytes()) {
            return fail("meta blob (" + range_text(meta, meta + meta_bytes) + ") runs past the end of the data (" +
                        std::to_string(body_bytes()) + " bytes before the checksum): truncated file?");
        }
        // An empty blob occupies no bytes; as a region it could still be reported as overlapping
        // the one its offset falls in.
        if (meta_bytes != 0) regions_.push_back({meta, meta + meta_bytes, "the meta blob"});
        model_.meta.assign(reinterpret_cast<const char*>(bytes_ + meta), size_t(meta_bytes));
        return true;
    }

    // The order fixes each tensor's index: tensors() stores an offset under it and weights(),
    // calling this again, reads it back. There must be kTensorCount slots, the length of
    // data_offsets_. Layer 0 takes the input features, layer 1 the hidden values of layer 0, hence
    // the different widths of w_ih.
    std::vector<TensorSlot> slots() {
        const uint32_t f = uint32_t(model_.input_features), o = uint32_t(model_.output_features);
        const uint32_t g = kGates, h = kHidden;
        LayerWeights* l = model_.layers;
        return {
            {"input.scale", &model_.input_scale, f, 0},
            {"input.bias", &model_.input_bias, f, 0},
            {"lstm.0.w_ih", &l[0].w_ih, g, f},
            {"lstm.0.w_hh", &l[0].w_hh, g, h},
            {"lstm.0.bias", &l[0].bias, g, 0},
            {"lstm.1.w_ih", &l[1].w_ih, g, h},
            {"lstm.1.w_hh", &l[1].w_hh, g, h},
            {"lstm.1.bias", &l[1].bias, g, 0},
            {"output.weight", &model_.output_weight, o, h},
            {"output.bias", &model_.output_bias, o, 0},
        };
    }

    static std::string shape_text(uint32_t ndim, const uint32_t* dims) {
        std::string text = "[";
        for (uint32_t i = 0; i < ndim; ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
        return text + "]";
    }

    // Every table entry names a tensor of the architecture once, with its
    // exact shape and an aligned data region inside the body.
    bool tensors() {
        // Entries may come in any order. With as many entries as slots, refusing unknown and
        // repeated names also means that no tensor can be absent.
        std::vector<TensorSlot> wanted = slots();
        std::vector<bool> seen(wanted.size(), false);
        const uint64_t table = field(kTableAt);
        for (int i = 0; i < kTensorCount; ++i) {
            const uint8_t* entry = bytes_ + table + uint64_t(i) * kEntryBytes;
            const std::string where = "tensor table entry " + std::to_string(i);
            // The search is limited to the name field, so a name without a NUL cannot run on into
            // the numbers after it.
            const void* nul = std::memchr(entry, '\0', kNameBytes);
            if (nul == nullptr) return fail(where + ": name not NUL-terminated within 40 bytes");
            const size_t name_length = size_t(static_cast<const uint8_t*>(nul) - entry);
            for (size_t k = name_length; k < kNameBytes; ++k) {
                if (entry[k] != 0) return fail(where + ": bytes after the name's NUL are not 0");
            }
            const std::string name(reinterpret_cast<const char*>(entry), name_length);
            const auto it =
                std::find_if(wanted.begin(), wanted.end(), [&](const TensorSlot& s) { return name == s.name; });
            if (it == wanted.end()) return fail(where + ": unknown tensor \"" + vox::printable_text(name) + "\"");
            const size_t index = size_t(it - wanted.begin());
            if (seen[index]) return fail(where + ": tensor \"" + vox::printable_text(name) + "\" appears twice");
            seen[index] = true;

            // After the 40 name bytes the dimension count is at 40, the dimensions at 44, 48, 52
            // and 56, and the data offset at 60.
            const uint32_t ndim = u32_at(entry + 40);
            uint32_t dims[4];
            for (int d = 0; d < 4; ++d) dims[d] = u32_at(entry + 44 + 4 * d);
            const uint32_t want_ndim = it->cols == 0 ? 1 : 2;
            const uint32_t want_dims[4] = {it->rows, it->cols, 0, 0};
            const std::string expected = ", expected " + shape_text(want_ndim, want_dims);
            // Has to precede the shape checks: ndim comes from the file and is used to index dims
            // and want_dims, which hold four values. Past this line it is 1 or 2.
            if (ndim != want_ndim) {
                // The name has matched one of the known ones by now, so it goes into this and the
                // later messages unescaped.
                return fail("tensor " + name + " has " + std::to_string(ndim) + " dimensions" + expected);
            }
            if (!std::equal(dims, dims + ndim, want_dims)) {
                return fail("tensor " + name + " has shape " + shape_text(ndim, dims) + expected);
            }
            if (!std::equal(dims + ndim, dims + 4, want_dims + ndim)) {
                return fail("tensor " + name + ": unused dimensions are not 0");
            }
            const uint64_t offset = u32_at(entry + 60);
            // A vector has cols 0 in its slot, which counts as one column here; otherwise its size
            // would come out as 0.
            const uint64_t count = uint64_t{it->rows} * (it->cols == 0 ? 1 : it->cols);
            const uint64_t end = offset + count * 4;
            if (offset % 4 != 0)
                return fail("tensor " + name + ": data offset " + std::to_string(offset) + " is not a multiple of 4");
            if (end > body_bytes()) {
                return fail("tensor " + name + " (" + range_text(offset, end) + ") runs past the end of the data (" +
                            std::to_string(body_bytes()) + " bytes before the checksum): truncated file?");
            }
            regions_.push_back({offset, end, "tensor " + name});
            // Stored under the slot's index, not the entry's position in the table, because
            // weights() goes through the slots.
            data_offsets_[index] = offset;
        }
        return true;
    }

    bool no_overlaps() {
        // Once sorted by start, comparing neighbours is enough: if each region ends at or before
        // the next one's start, none can reach a later one.
        std::sort(regions_.begin(), regions_.end(), [](const Region& a, const Region& b) { return a.begin < b.begin; });
        for (size_t i = 1; i < regions_.size(); ++i) {
            const Region &a = regions_[i - 1], &b = regions_[i];
            // Regions may touch: one ending at 64 and one starting at 64 pass. Gaps between
            // regions are not reported.
            if (b.begin < a.end) {
                return fail(a.what + " (" + range_text(a.begin, a.end) + ") overlaps " + b.what + " (" +
                            range_text(b.begin, b.end) + ")");
            }
        }
        return true;
    }

    bool checksum() {
        const uint32_t stored = u32_at(bytes_ + body_bytes());
        // The inner call with Z_NULL yields zlib's starting value. The sum covers everything
        // before the trailer, gaps between regions included.
        const uint32_t computed = uint32_t(crc32_z(crc32_z(0, Z_NULL, 0), bytes_, size_t(body_bytes())));
        if (stored != computed) {
            char text[96];
            std::snprintf(text, sizeof text, "checksum mismatch (stored %08x, computed %08x): damaged file",
                          unsigned(stored), unsigned(computed));
            return fail(text);
        }
        model_.crc = stored;
        return true;
    }

    // Copies the values out of the file bytes only now that every offset is bounded and the
    // checksum matches. A failure here leaves the tensors before it already filled.
    bool weights() {
        std::vector<TensorSlot> wanted = slots();
        for (size_t t = 0; t < wanted.size(); ++t) {
            const TensorSlot& slot = wanted[t];
            const size_t count = size_t(slot.rows) * (slot.cols == 0 ? 1 : slot.cols);
            const uint8_t* data = bytes_ + data_offsets_[t];
            slot.values->resize(count);
            for (size_t i = 0; i < count; ++i) {
                const float value = f32_at(data + 4 * i);
                // A NaN or infinity would spread through the sums and, by way of the recurrent
                // state, into later blocks.
                if (!std::isfinite(value)) {
                    // Matrices are stored row by row, so with 192 columns value 400 is reported as
                    // [2, 16].
                    const std::string index =
                        slot.cols == 0 ? std::to_string(i)
                                       : std::to_string(i / slot.cols) + ", " + std::to_string(i % slot.cols);
                    return fail("tensor " + std::string(slot.name) + " holds a non-finite weight (" +
                                (std::isnan(value) ? "NaN"
                                 : value > 0       ? "+inf"
                                                   : "-inf") +
                                ") at [" + index + "]");
                }
                (*slot.values)[i] = value;
            }
        }
        return true;
    }

    const uint8_t* bytes_;
    size_t size_;
    Model& model_;
    std::string& fault_;
    std::vector<Region> regions_;
    uint64_t data_offsets_[kTensorCount] = {};
};

// Symbolic links need no case: open() has followed them, so fstat() describes the target.
const char* file_type_name(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of an unknown type";
}

// Reads the whole file; false with `fault` set when it cannot. Opened without
// blocking, so that a FIFO without a writer (or a device) is refused by its
// type instead of holding the caller; a regular file reads the same either way.
bool read_file(const char* path, std::vector<uint8_t>& bytes, std::string& fault) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fault = std::strerror(errno);
        return false;
    }
    // Asks about the open descriptor rather than the path, so the file whose type and size are
    // checked is the one that is read, even if the path is replaced meanwhile.
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        fault = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        fault = std::string("not a regular file (") + file_type_name(st.st_mode) + ")";
        ok = false;
    } else if (uint64_t(st.st_size) > kMaxModelBytes) {
        // Decided before the buffer is sized, so an oversized file costs no allocation.
        fault = "larger than any model (" + std::to_string(st.st_size) + " bytes)";
        ok = false;
    }
    if (ok) {
        bytes.resize(size_t(st.st_size));
        size_t done = 0;
        // read() may deliver less than asked or be interrupted by a signal, so it is repeated
        // until the size from fstat is reached. A return of 0 before that means the file got
        // shorter; bytes appended since are not read. An empty file skips the loop and succeeds
        // here, and header() then refuses it as too short.
        while (done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fault = n < 0 ? std::strerror(errno) : "the file shrank while it was read";
                ok = false;
                break;
            }
            done += size_t(n);
        }
    }
    close(fd);
    return ok;
}

}  // namespace

// The echo canceller's 6 are three feature planes for each of two signals, microphone and
// reference. Any value other than noise_suppressor takes this branch, so a new network needs its
// own case in both functions.
int input_features(Network network) { return network == Network::noise_suppressor ? 2 * kBins : 6 * kBins; }
// Three masks per bin for the echo canceller, one value per bin for the noise suppressor.
int output_features(Network network) { return network == Network::noise_suppressor ? kBins : 3 * kBins; }

// On false the model may be partly filled and is not to be used. On true it holds copies of
// everything, so the bytes can be released.
bool parse_model(const uint8_t* bytes, size_t size, Model& model, std::string& fault) {
    return Parser(bytes, size, model, fault).run();
}

// Reading and parsing share one fault text, and parsing is skipped if reading failed. The path is
// escaped before it goes in front of the message; error is left alone on success.
bool load_model(const char* path, Model& model, std::string& error) {
    std::vector<uint8_t> bytes;
    std::string fault;
    if (!read_file(path, bytes, fault) || !parse_model(bytes.data(), bytes.size(), model, fault)) {
        error = vox::printable_text(path) + ": " + fault;
        return false;
    }
    return true;
}

}  // namespace vox_engine
