// vox_engine_create on good model files of each kind and on a table of broken
// ones: each refused with one line naming the file and the fault.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#include "engine_test_support.h"

namespace {

using namespace vox_engine_test;
using vox_test::get_u32;
using vox_test::put_u32;

constexpr size_t kTable = 64;  // where the writer puts the tensor table
// Ten entries of 64 bytes follow one another, so entry(3) is 64 + 192 = 256 and the table ends at
// 704. Inside an entry the name takes bytes 0 to 39, the number of dimensions is at 40, the
// dimensions start at 44 and the data offset is at 60.
size_t entry(int index) { return kTable + 64 * size_t(index); }

// Built on the first call and shared afterwards. The reference is const, so a test that wants to
// spoil the bytes has to take its own copy first.
const std::vector<uint8_t>& good_ns() {
    static const std::vector<uint8_t> bytes =
        vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::designed, 3);
    return bytes;
}

// Pairs what the writer is asked for with the public constants that vox_engine_info has to report
// for it.
struct GoodCase {
    ModelNetwork network;
    vox::Synthesis synthesis;
    int32_t want_network, want_synthesis;
};

TEST(EngineModel, LoadsEachKindAndTellsWhatItIs) {
    const GoodCase cases[] = {
        {ModelNetwork::ns, vox::Synthesis::designed, VOX_NETWORK_NOISE_SUPPRESSOR, VOX_SYNTHESIS_DESIGNED},
        {ModelNetwork::ns, vox::Synthesis::full, VOX_NETWORK_NOISE_SUPPRESSOR, VOX_SYNTHESIS_FULL},
        {ModelNetwork::aec, vox::Synthesis::none, VOX_NETWORK_ECHO_CANCELLER, VOX_SYNTHESIS_NONE},
    };
    vox_test::TempDir dir;
    for (const GoodCase& c : cases) {
        const std::vector<uint8_t> bytes = vox_test::synthetic_model_bytes(c.network, c.synthesis, 5);
        std::string error;
        EnginePtr engine = engine_from_bytes(dir, "model.vxm", bytes, &error);
        ASSERT_NE(engine, nullptr) << error;
        EXPECT_EQ(error, "");
        VoxEngineInfo info{};
        ASSERT_EQ(vox_engine_info(engine.get(), &info), 0);
        EXPECT_EQ(info.network, c.want_network);
        EXPECT_EQ(info.synthesis, c.want_synthesis);
        EXPECT_EQ(info.format_version, 1);
        // The checksum is the last four bytes of the file, and the engine must report that stored
        // value.
        EXPECT_EQ(info.model_crc, get_u32(bytes, bytes.size() - 4));
        // Handle 0 means failure, so this shows that the model can also be opened for its network,
        // not merely described.
        EXPECT_NE(open_ready(engine.get(), c.network), 0u);
    }
}

// Two files are written from one set of tensors, one with a meta blob and the data in table order,
// the other with no meta and the data reversed. A loader that assumed a data order instead of
// following each entry's offset would give the two engines different weights.
TEST(EngineModel, TakesTensorDataInAnyOrderWithOrWithoutMeta) {
    const ModelTensors tensors = vox_test::synthetic_tensors(ModelNetwork::ns, 11);
    vox_test::TempDir dir;
    EnginePtr table_order = engine_from_bytes(
        dir, "a.vxm", vox_test::model_bytes(tensors, vox::Synthesis::designed, "{\"recipe\":\"test\"}"));
    EnginePtr reversed = engine_from_bytes(
        dir, "b.vxm", vox_test::model_bytes(tensors, vox::Synthesis::designed, "", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    ASSERT_NE(table_order, nullptr);
    ASSERT_NE(reversed, nullptr);
    const uint32_t a = open_ready(table_order.get(), ModelNetwork::ns);
    const uint32_t b = open_ready(reversed.get(), ModelNetwork::ns);
    // Both engines get the same input, so only the layout of the files could make their outputs
    // differ.
    BlockInputs in = make_inputs(Path::ns_int16, 4);
    const NnOutputs* out_a = table_order->ops->nn_forward(table_order.get(), a, in.refs);
    const NnOutputs* out_b = reversed->ops->nn_forward(reversed.get(), b, in.refs);
    ASSERT_NE(out_a, nullptr);
    ASSERT_NE(out_b, nullptr);
    // Compared bit for bit, without a tolerance: equal weights and equal input through the same
    // code must give equal floats.
    EXPECT_EQ(std::memcmp(out_a->out[2], out_b->out[2], sizeof(float) * kPlane), 0);
}

// One way to spoil a good file and the refusal it must bring. With keep_crc false the checksum is
// recomputed after the change, so a stale checksum cannot be the reason for the refusal.
struct BrokenCase {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(std::vector<uint8_t>&);
    bool keep_crc;        // the checksum is left as it was, not recomputed
    // Searched for as a substring, so a row may give just the telling part of the line.
    const char* message;  // what the error line must say
};

// Overwrites one weight in place, finding the tensor's data through the offset in its table entry.
// The index counts floats in row order: in a matrix 192 wide, 192 * 5 + 7 = 967 is element [5, 7],
// which lies 3868 bytes into the data.
void set_float(std::vector<uint8_t>& b, int tensor, size_t index, float value) {
    uint32_t bits;
    // Copying the bytes keeps the exact bit pattern, NaN included, and avoids reading a float
    // through an integer pointer.
    std::memcpy(&bits, &value, sizeof bits);
    put_u32(b, get_u32(b, entry(tensor) + 60) + 4 * index, bits);
}

// Rows that cut the file keep the old checksum yet expect a message about bounds, so bounds have
// to be checked before the checksum. Ends of ranges must be computed in more than 32 bits: a table
// at 4294967040 ends 640 bytes later at 4294967680, which would wrap to a small number in a
// uint32_t and seem to fit.
const BrokenCase kBroken[] = {
    {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, true, "too short for a model file (0 bytes"},
    {"cut in the header", [](std::vector<uint8_t>& b) { b.resize(40); }, true, "too short"},
    {"cut in the table", [](std::vector<uint8_t>& b) { b.resize(kTable + 300); }, true,
     "tensor table (bytes 64..704) runs past the end of the data"},
    {"cut in the weights", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }, true,
     "runs past the end of the data"},
    {"last byte missing", [](std::vector<uint8_t>& b) { b.pop_back(); }, true, "tensor output.bias (bytes"},
    {"bad magic", [](std::vector<uint8_t>& b) { b[1] = 'Y'; }, false, "not a voicekit model file"},
    {"format version 2", [](std::vector<uint8_t>& b) { put_u32(b, 8, 2); }, false,
     "format version 2; this engine reads version 1"},
    {"unknown network", [](std::vector<uint8_t>& b) { put_u32(b, 12, 3); }, false, "unknown network 3"},
    {"unknown synthesis", [](std::vector<uint8_t>& b) { put_u32(b, 16, 5); }, false, "unknown synthesis 5"},
    {"echo canceller's synthesis", [](std::vector<uint8_t>& b) { put_u32(b, 16, 0); }, false,
     "synthesis 0 does not belong to a noise-suppressor model"},
    {"frames", [](std::vector<uint8_t>& b) { put_u32(b, 20, 16); }, false,
     "frames_per_call is 16; a noise-suppressor model has 8"},
    {"bins", [](std::vector<uint8_t>& b) { put_u32(b, 24, 256); }, false, "bins is 256"},
    {"input features", [](std::vector<uint8_t>& b) { put_u32(b, 28, 1542); }, false, "input_features is 1542"},
    {"hidden", [](std::vector<uint8_t>& b) { put_u32(b, 32, 128); }, false, "hidden is 128"},
    {"layers", [](std::vector<uint8_t>& b) { put_u32(b, 36, 3); }, false, "layers is 3"},
    {"output features", [](std::vector<uint8_t>& b) { put_u32(b, 40, 771); }, false, "output_features is 771"},
    {"tensor count", [](std::vector<uint8_t>& b) { put_u32(b, 44, 8); }, false, "tensor_count is 8"},
    {"reserved word", [](std::vector<uint8_t>& b) { put_u32(b, 60, 1); }, false, "reserved header word"},
    {"table inside the header", [](std::vector<uint8_t>& b) { put_u32(b, 48, 32); }, false,
     "tensor table offset 32 is inside the header or misaligned"},
    {"table misaligned", [](std::vector<uint8_t>& b) { put_u32(b, 48, 66); }, false, "misaligned"},
    {"table beyond the file", [](std::vector<uint8_t>& b) { put_u32(b, 48, 0xFFFFFF00u); }, false,
     "tensor table (bytes 4294967040..4294967680) runs past"},
    {"meta beyond the file", [](std::vector<uint8_t>& b) { put_u32(b, 56, 0x7FFFFFFF); }, false,
     "meta blob (bytes 704.."},
    {"meta misaligned",
     [](std::vector<uint8_t>& b) {
         put_u32(b, 52, get_u32(b, 52) + 1);  // one byte on, still inside its old place
         // Shortening the length by the same one byte keeps the end of the blob where it was, so
         // alignment is the only rule broken.
         put_u32(b, 56, get_u32(b, 56) - 1);
     },
     false, "meta blob offset 705 is not a multiple of 4"},
    {"terminal escapes in a tensor name",
     [](std::vector<uint8_t>& b) {
         // Mixes escape sequences with two harder cases: \xc2\x9b is well-formed UTF-8 but encodes
         // a control character, and \xff can never occur in UTF-8. Both must come out as hex text.
         const char name[] = "x\x1b]0;owned\x07\x1b[2J\xc2\x9b\xff";
         // Zeroing the whole field first supplies the terminating NUL and keeps the bytes after it
         // 0, which is a rule of its own with its own message.
         std::memset(&b[entry(3)], 0, 40);
         // The literal's own NUL is left out, as the zeros already written end the name.
         std::memcpy(&b[entry(3)], name, sizeof name - 1);
     },
     false, "unknown tensor \"x\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b\\xff\""},
    {"meta length without offset", [](std::vector<uint8_t>& b) { put_u32(b, 52, 0); }, false, "without a meta_offset"},
    {"unknown tensor", [](std::vector<uint8_t>& b) { b[entry(3) + 10] = 'x'; }, false,
     "tensor table entry 3: unknown tensor \"lstm.0.w_hx\""},
    {"tensor twice", [](std::vector<uint8_t>& b) { std::memcpy(&b[entry(1)], &b[entry(0)], 40); }, false,
     "tensor table entry 1: tensor \"input.scale\" appears twice"},
    {"name without NUL", [](std::vector<uint8_t>& b) { std::memset(&b[entry(2)], 'w', 40); }, false,
     "tensor table entry 2: name not NUL-terminated"},
    {"bytes after the name", [](std::vector<uint8_t>& b) { b[entry(2) + 39] = 1; }, false,
     "bytes after the name's NUL are not 0"},
    {"wrong shape", [](std::vector<uint8_t>& b) { put_u32(b, entry(2) + 48, 513); }, false,
     "tensor lstm.0.w_ih has shape [768, 513], expected [768, 514]"},
    {"transposed",
     [](std::vector<uint8_t>& b) {
         // Swapping 257 and 192 leaves the number of elements, and so the size of the data,
         // unchanged. Only a comparison of each dimension can notice it.
         put_u32(b, entry(8) + 44, 192);
         put_u32(b, entry(8) + 48, 257);
     },
     false, "tensor output.weight has shape [192, 257], expected [257, 192]"},
    {"vector given two dimensions", [](std::vector<uint8_t>& b) { put_u32(b, entry(4) + 40, 2); }, false,
     "tensor lstm.0.bias has 2 dimensions, expected [768]"},
    {"three dimensions", [](std::vector<uint8_t>& b) { put_u32(b, entry(5) + 40, 3); }, false,
     "tensor lstm.1.w_ih has 3 dimensions"},
    {"unused dimension set", [](std::vector<uint8_t>& b) { put_u32(b, entry(0) + 52, 1); }, false,
     "tensor input.scale: unused dimensions are not 0"},
    {"data misaligned", [](std::vector<uint8_t>& b) { put_u32(b, entry(4) + 60, get_u32(b, entry(4) + 60) + 2); },
     false, "tensor lstm.0.bias: data offset"},
    {"data beyond the file", [](std::vector<uint8_t>& b) { put_u32(b, entry(9) + 60, 0xFFFFFFF0u); }, false,
     "tensor output.bias (bytes 4294967280..4294968308) runs past the end"},
    {"data overlap", [](std::vector<uint8_t>& b) { put_u32(b, entry(1) + 60, get_u32(b, entry(0) + 60) + 4); }, false,
     "tensor input.scale (bytes"},
    {"data over the table", [](std::vector<uint8_t>& b) { put_u32(b, entry(7) + 60, 128); }, false,
     "the tensor table (bytes 64..704) overlaps tensor lstm.1.bias"},
    {"damaged weight", [](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 0x10; }, true, "checksum mismatch"},
    {"damaged checksum", [](std::vector<uint8_t>& b) { b.back() ^= 1; }, true, "checksum mismatch"},
    {"NaN weight", [](std::vector<uint8_t>& b) { set_float(b, 3, 192 * 5 + 7, std::nanf("")); }, false,
     "tensor lstm.0.w_hh holds a non-finite weight (NaN) at [5, 7]"},
    {"infinite bias", [](std::vector<uint8_t>& b) { set_float(b, 9, 256, -INFINITY); }, false,
     "tensor output.bias holds a non-finite weight (-inf) at [256]"},
};

// Runs each row through the same checks. These are EXPECTs that print the row's name, so one
// failing row does not hide the ones after it.
TEST(EngineModel, RefusesBrokenFilesNamingFileAndFault) {
    vox_test::TempDir dir;
    for (const BrokenCase& c : kBroken) {
        // A fresh copy for each row, so damage never carries over to the next.
        std::vector<uint8_t> bytes = good_ns();
        c.spoil(bytes);
        // The checksum needs four bytes at the end of the file, so a shorter one has no place to
        // put it.
        if (!c.keep_crc && bytes.size() >= 4) vox_test::fix_crc(bytes);
        std::string error;
        EnginePtr engine = engine_from_bytes(dir, "broken.vxm", bytes, &error);
        EXPECT_EQ(engine, nullptr) << c.what;
        const std::string prefix = dir.file("broken.vxm") + ": ";
        // The line must begin with the full path, a colon and a space; the fault may stand
        // anywhere after that.
        EXPECT_EQ(error.compare(0, prefix.size(), prefix), 0) << c.what << ": " << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": one line";
        // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative
        // and fail the comparison with 0x20. 0x7f is DEL, the one ASCII control character above
        // that bound.
        for (unsigned char ch : error) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << c.what << ": a control character";
    }
}

// A path that is not a regular file is refused by its type, without waiting:
// a FIFO that no one writes to would otherwise hold the caller in open().
TEST(EngineModel, RefusesAFifoWithoutWaitingForAWriter) {
    vox_test::TempDir dir;
    const std::string fifo = dir.file("model.vxm");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A separate process takes the risk of blocking, so the alarm's signal would end the child and
    // not the whole test program.
    const vox_test::ChildResult result = vox_test::run_in_child([&] {
        alarm(10);  // a blocked open ends the child with SIGALRM
        char err[256];
        EXPECT_EQ(vox_engine_create(fifo.c_str(), err, sizeof err), nullptr);
        EXPECT_EQ(std::string(err), fifo + ": not a regular file (a FIFO)");
    });
    vox_test::expect_child_ok(result);
}

// File names go into the message with their control characters and bytes that
// are not UTF-8 written out; well-formed UTF-8 stays as it is.
TEST(EngineModel, EscapesTheFileNameInItsMessage) {
    vox_test::TempDir dir;
    char err[512];
    // \xe9 would start a three-byte sequence, but the next byte is the lead byte of the following
    // character, so it stands alone as a broken byte. The well-formed character right after it
    // must survive, which shows that decoding resumes at the correct byte.
    const std::string name = dir.file("m\x1b[2J\x1b]0;t\x07\xe9\u00e9.vxm");
    EXPECT_EQ(vox_engine_create(name.c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), dir.path() + "/m\\x1b[2J\\x1b]0;t\\x07\\xe9\u00e9.vxm: No such file or directory");
}

TEST(EngineModel, RefusesWhatIsNoFileAndCutsItsMessageToTheBuffer) {
    vox_test::TempDir dir;
    char err[256];
    EXPECT_EQ(vox_engine_create(dir.file("missing.vxm").c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), dir.file("missing.vxm") + ": No such file or directory");
    EXPECT_EQ(vox_engine_create(dir.path().c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), dir.path() + ": not a regular file (a directory)");
    // Only the refusal is checked for a null path, not the wording.
    EXPECT_EQ(vox_engine_create(nullptr, err, sizeof err), nullptr);

    char small[8];
    // Filled with a non-zero byte so that no terminator is there by chance: a length of 7 then
    // means that the engine wrote the NUL itself, in the last of the 8 bytes.
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(vox_engine_create(dir.file("missing.vxm").c_str(), small, sizeof small), nullptr);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    // A null buffer with a non-zero size must still be refused without writing through the
    // pointer.
    EXPECT_EQ(vox_engine_create(dir.file("missing.vxm").c_str(), nullptr, 100), nullptr);
}

TEST(EngineModel, InfoAnswersOnlyForItsOwnEngines) {
    vox_test::TempDir dir;
    EnginePtr engine = engine_from_bytes(dir, "ns.vxm", good_ns());
    ASSERT_NE(engine, nullptr);
    VoxEngineInfo info{};
    EXPECT_NE(vox_engine_info(engine.get(), nullptr), 0);
    EXPECT_NE(vox_engine_info(nullptr, &info), 0);
    // A copy holds the same function pointers at another address, so the engine cannot recognise
    // its own by the contents of the table.
    NnEngineOps other_ops = *engine->ops;
    NnEngine other{&other_ops};
    // A marker value: a refused call must leave the caller's struct as it was.
    info.network = 77;
    EXPECT_NE(vox_engine_info(&other, &info), 0);
    EXPECT_EQ(info.network, 77) << "untouched";
    vox_engine_destroy(nullptr);
    // This object lives on the stack, so an attempt to free it would corrupt memory.
    vox_engine_destroy(&other);  // not ours: ignored
}

}  // namespace
