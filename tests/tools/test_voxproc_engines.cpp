// The network libraries through voxproc: the neutral engines, an engine
// library, the noise suppressor's two syntheses, the project's engine and
// its shipped models.
#include <dlfcn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "echo_canceller.h"
#include "noise_suppressor.h"
#include "vox_engine.h"
#include "voxproc_engine.h"
#include "voxproc_fixture.h"
#include "vxm_writer.h"

namespace voxproc_test {
namespace {

// ---- The network libraries with the neutral engines ------------------------

TEST_F(Voxproc, NoiseSuppressorKeepsLengthOnBothPaths) {
    const std::vector<int16_t> in = test_signal(5000, 11u);
    write_sound(file("in.wav"), mono(in));
    for (const char* path : {"--mix=100", "--float32"}) {
        SCOPED_TRACE(path);
        run_ok({"ns", "--engine", "neutral", path, file("in.wav"), file("out.wav")});
        const Sound out = read_sound(file("out.wav"));
        EXPECT_EQ(out.samples.size(), in.size());
    }
    run_ok({"ns", "--engine", "neutral", "--keep-delay", file("in.wav"), file("raw.wav")});
    EXPECT_EQ(read_sound(file("raw.wav")).samples.size(), rounded_up_to_blocks(in.size(), NS_BLOCK_SAMPLES));
}

TEST_F(Voxproc, NoiseSuppressorWithMixZeroReturnsTheInput) {
    const std::vector<int16_t> in = test_signal(4000, 12u);
    write_sound(file("in.wav"), mono(in));
    run_ok({"ns", "--engine", "neutral", "--mix", "0", file("in.wav"), file("out.wav")});
    const Sound out = read_sound(file("out.wav"));
    ASSERT_EQ(out.samples.size(), in.size());
    EXPECT_LE(max_difference(out.samples, in), 1);
}

TEST_F(Voxproc, EngineLibraryRunsLikeTheBuiltInEngine) {
    // The example library is the neutral engine with the designed
    // synthesis's mask.
    write_sound(file("in.wav"), mono(test_signal(6000, 13u)));
    run_ok({"ns", "--synthesis", "designed", "--engine", "neutral", file("in.wav"), file("builtin.wav")});
    run_ok({"ns", "--synthesis", "designed", "--engine", EXAMPLE_ENGINE_PATH, "--engine-values", "0,1,-2,3,2147483647",
            file("in.wav"), file("loaded.wav")});
    EXPECT_EQ(read_sound(file("loaded.wav")).samples, read_sound(file("builtin.wav")).samples);
}

TEST_F(Voxproc, EchoCancellerTakesAnyReferenceLength) {
    const std::vector<int16_t> mic = test_signal(5000, 21u);
    write_sound(file("mic.wav"), mono(mic));
    // Shorter (padded with silence) and longer (cut at the microphone's end).
    for (size_t ref_length : {size_t{1500}, size_t{9000}}) {
        SCOPED_TRACE("reference of " + std::to_string(ref_length));
        write_sound(file("far.wav"), mono(test_signal(ref_length, 22u)));
        run_ok({"aec", "--ref", file("far.wav"), "--engine", "neutral", file("mic.wav"), file("out.wav")});
        const Sound out = read_sound(file("out.wav"));
        ASSERT_EQ(out.samples.size(), mic.size());
        // The neutral engine's masks pass the microphone through.
        EXPECT_LE(max_difference(out.samples, mic), 1);
    }
    run_ok({"aec", "--ref", file("far.wav"), "--engine", "neutral", "--keep-delay", file("mic.wav"), file("raw.wav")});
    EXPECT_EQ(read_sound(file("raw.wav")).samples.size(), rounded_up_to_blocks(mic.size(), AEC_BLOCK_SAMPLES));
}

// ---- The noise suppressor's two syntheses -----------------------------------

// The full synthesis with the neutral engine's mask of 1 gives the input
// back 384 samples later, within one step of the output's truncation, on
// either tensor path; the designed synthesis with its neutral mask does not
// (it compresses the lowest and highest bins).
TEST_F(Voxproc, FullSynthesisWithMaskOneReturnsTheInput) {
    std::vector<int16_t> sine(7000), noise(7000);
    uint32_t state = 5u;
    for (size_t n = 0; n < sine.size(); ++n) {
        sine[n] = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * 440.0 * n / 16000.0)));
        state = state * 1664525u + 1013904223u;
        noise[n] = static_cast<int16_t>(static_cast<int32_t>(state >> 17) - 16384);  // white
    }
    struct Signal {
        const char* name;
        std::vector<int16_t> samples;
    };
    const Signal signals[] = {
        {"silence", std::vector<int16_t>(5000, 0)},
        {"sine", sine},
        {"noise", noise},
        {"speech-like", harmonics(16000, 0.6)},
        {"tone with impulses", test_signal(6001, 19u)},
    };
    for (const Signal& signal : signals) {
        write_sound(file("in.wav"), mono(signal.samples));
        const std::vector<int16_t>& in = signal.samples;
        for (const std::vector<std::string>& tensors : {std::vector<std::string>{}, {"--float32"}}) {
            SCOPED_TRACE(std::string(signal.name) + (tensors.empty() ? "" : " --float32"));
            std::vector<std::string> args = {"ns", "--engine", "neutral"};
            args.insert(args.end(), tensors.begin(), tensors.end());
            std::vector<std::string> aligned = args, raw = args;
            aligned.insert(aligned.end(), {file("in.wav"), file("out.wav")});
            raw.insert(raw.end(), {"--keep-delay", file("in.wav"), file("raw.wav")});
            run_ok(aligned);
            run_ok(raw);
            const std::vector<int16_t> out = read_sound(file("out.wav")).samples;
            ASSERT_EQ(out.size(), in.size());
            EXPECT_LE(max_difference(out, in), 1);
            const std::vector<int16_t> stream = read_sound(file("raw.wav")).samples;
            ASSERT_EQ(stream.size(), rounded_up_to_blocks(in.size(), NS_BLOCK_SAMPLES));
            std::vector<int16_t> delayed(NS_DELAY_SAMPLES, 0);
            delayed.insert(delayed.end(), in.begin(), in.end());
            EXPECT_LE(max_difference(stream, delayed), 1);
        }
    }
    write_sound(file("in.wav"), mono(harmonics(16000, 0.6)));
    run_ok({"ns", "--synthesis", "designed", "--engine", "neutral", file("in.wav"), file("designed.wav")});
    EXPECT_GT(max_difference(read_sound(file("designed.wav")).samples, harmonics(16000, 0.6)), 100);
}

// An engine for running the library here: the project's engine on a model
// file (*.vxm), or an engine library's.
class LoadedEngine {
public:
    explicit LoadedEngine(const std::string& source) {
        if (source.size() > 4 && source.compare(source.size() - 4, 4, ".vxm") == 0) {
            char error[512] = "";
            engine_ = vox_engine_create(source.c_str(), error, sizeof error);
            destroy_ = vox_engine_destroy;
            EXPECT_NE(engine_, nullptr) << error;
            return;
        }
        library_ = dlopen(source.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(library_, nullptr) << dlerror();
        if (library_ == nullptr) return;
        auto create = reinterpret_cast<voxproc_engine_create_fn>(dlsym(library_, VOXPROC_ENGINE_CREATE_SYMBOL));
        destroy_ = reinterpret_cast<voxproc_engine_destroy_fn>(dlsym(library_, VOXPROC_ENGINE_DESTROY_SYMBOL));
        engine_ = create != nullptr ? create() : nullptr;
        EXPECT_NE(engine_, nullptr);
    }
    ~LoadedEngine() {
        if (engine_ != nullptr && destroy_ != nullptr) destroy_(engine_);
        if (library_ != nullptr) dlclose(library_);
    }
    LoadedEngine(const LoadedEngine&) = delete;
    LoadedEngine& operator=(const LoadedEngine&) = delete;
    NnEngine* engine() const { return engine_; }

private:
    NnEngine* engine_ = nullptr;
    void (*destroy_)(NnEngine*) = nullptr;
    void* library_ = nullptr;
};

// How a run of the library here is made: the synthesis and its interface.
struct LibraryRun {
    bool full;     // an instance with NS_SYNTHESIS_FULL; else the designed entry points
    bool float32;  // the float tensors
    unsigned mix;
};

// The noise suppressor's raw stream for `in`, as voxproc --keep-delay writes
// it (whole blocks, the last padded with silence), from the library run
// here: an instance of the full synthesis, or the designed entry points in
// a child process, whose built-in stream starts from its load-time state.
std::vector<int16_t> library_stream(const std::string& engine_source, const LibraryRun& run,
                                    const std::vector<int16_t>& in, const std::string& scratch) {
    LoadedEngine engine(engine_source);
    if (engine.engine() == nullptr) return {};
    std::vector<int16_t> padded(rounded_up_to_blocks(in.size(), NS_BLOCK_SAMPLES), 0), out(padded.size(), 0);
    std::copy(in.begin(), in.end(), padded.begin());
    if (run.full) {
        NsInstance* ns = ns_create(engine.engine(), 0, 0, 0, 0, 0, NS_SYNTHESIS_FULL, nullptr);
        EXPECT_NE(ns, nullptr);
        for (size_t at = 0; ns != nullptr && at < padded.size(); at += NS_BLOCK_SAMPLES) {
            const auto block = run.float32 ? ns_process_block_float32 : ns_process_block;
            EXPECT_EQ(block(ns, &padded[at], &out[at], run.mix), NS_OK);
        }
        ns_destroy(ns);
        return out;
    }
    const vox_test::ChildResult child = vox_test::run_in_child([&] {
        ASSERT_EQ(audio_net_ns_open(engine.engine(), 0, 0, 0, 0, 0), 0);
        for (size_t at = 0; at < padded.size(); at += NS_BLOCK_SAMPLES) {
            const auto block = run.float32 ? audio_net_ns_prcess_float32 : audio_net_ns_prcess;
            ASSERT_EQ(block(&padded[at], &out[at], run.mix), 0);
        }
        audio_net_close();
        std::ofstream(scratch, std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * 2));
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
    std::ifstream(scratch, std::ios::binary)
        .read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 2));
    return out;
}

struct SynthesisCase {
    const char* name;
    std::vector<std::string> options;  // voxproc's, after "ns"
    std::string engine;                // what the library run here uses: a model or an engine library
    LibraryRun run;
};

class VoxprocSynthesis : public Voxproc {
protected:
    // voxproc's raw stream for each case is exactly the library's on its path.
    void expect_library_streams(const std::vector<SynthesisCase>& cases, const std::vector<int16_t>& in) const {
        write_sound(file("in.wav"), mono(in));
        for (const SynthesisCase& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args = {"ns", "--keep-delay"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {file("in.wav"), file("out.wav")});
            run_ok(args);
            const std::vector<int16_t> expected = library_stream(c.engine, c.run, in, root_ + "/library.raw");
            const std::vector<int16_t> got = read_sound(file("out.wav")).samples;
            ASSERT_EQ(got.size(), expected.size());
            size_t differing = 0;
            for (size_t i = 0; i < got.size(); ++i) differing += got[i] != expected[i];
            EXPECT_EQ(differing, 0u);
        }
    }
};

// The default is the full synthesis with the shipped ns_full.vxm;
// --synthesis designed runs ns_designed.vxm through the designed entry
// points, bit for bit.
TEST_F(VoxprocSynthesis, EachRunsItsShippedModelOnItsLibraryPath) {
    const std::string models = std::string(VOX_SOURCE_DIR) + "/models/";
    for (const char* model : {"ns_full.vxm", "ns_designed.vxm"}) {
        if (access((models + model).c_str(), R_OK) != 0) GTEST_SKIP() << "models/" << model << " is not in this tree";
    }
    const std::string full = models + "ns_full.vxm", designed = models + "ns_designed.vxm";
    const std::vector<SynthesisCase> cases = {
        {"default", {}, full, {true, false, 100}},
        {"default --float32", {"--float32"}, full, {true, true, 100}},
        {"--synthesis full --mix 70", {"--synthesis", "full", "--mix", "70"}, full, {true, false, 70}},
        {"--synthesis designed", {"--synthesis", "designed"}, designed, {false, false, 100}},
        {"--synthesis designed --float32 --mix 70",
         {"--synthesis", "designed", "--float32", "--mix", "70"},
         designed,
         {false, true, 70}},
    };
    expect_library_streams(cases, harmonics(16000, 1.3));
}

// An engine library serves both syntheses, each on its own library path;
// the reactive engine's masks follow what reaches it.
TEST_F(VoxprocSynthesis, AnEngineLibraryRunsWithEither) {
    const std::vector<SynthesisCase> cases = {
        {"full", {"--engine", REACTIVE_ENGINE_PATH}, REACTIVE_ENGINE_PATH, {true, false, 100}},
        {"full --float32", {"--engine", REACTIVE_ENGINE_PATH, "--float32"}, REACTIVE_ENGINE_PATH, {true, true, 100}},
        {"designed",
         {"--engine", REACTIVE_ENGINE_PATH, "--synthesis", "designed"},
         REACTIVE_ENGINE_PATH,
         {false, false, 100}},
        {"designed --float32",
         {"--engine", REACTIVE_ENGINE_PATH, "--synthesis", "designed", "--float32"},
         REACTIVE_ENGINE_PATH,
         {false, true, 100}},
    };
    expect_library_streams(cases, test_signal(5000, 20u));
}

// A model trained for the other synthesis is refused before any block, with
// the file, its synthesis and the one asked for.
TEST_F(Voxproc, AModelOfTheOtherSynthesisIsRefused) {
    using vox_test::ModelNetwork;
    write_sound(file("in.wav"), mono(test_signal(3000, 21u)));
    vox_test::write_file(file("designed.vxm"),
                         vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::designed, 1));
    vox_test::write_file(file("full.vxm"), vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::full, 1));
    const std::set<std::string> inputs = list_dir(work_);
    struct Case {
        std::vector<std::string> options;
        const char* model;
        const char* trained_for;
        const char* asked_for;
    };
    const Case cases[] = {
        {{}, "designed.vxm", "designed", "full"},
        {{"--synthesis", "full", "--float32"}, "designed.vxm", "designed", "full"},
        {{"--synthesis", "designed"}, "full.vxm", "full", "designed"},
        {{"--synthesis", "designed", "--float32"}, "full.vxm", "full", "designed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " for " + c.asked_for);
        std::vector<std::string> args = {"ns", "--model", file(c.model)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {file("in.wav"), file("out.wav")});
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "voxproc: " + file(c.model) + ": is trained for the " + c.trained_for +
                             " synthesis, not the " + c.asked_for + " one this run uses (give --synthesis " +
                             c.trained_for + ")\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(list_dir(work_), inputs);
    }
}

// ---- The project's engine and its models -------------------------------------

// An installed voxproc (<prefix>/bin/voxproc, with the engine library in
// <prefix>/lib) runs the shipped models of <prefix>/share/voicekit/ by
// default, says which file is missing when one is, and --model chooses
// another.
TEST_F(Voxproc, DefaultEngineRunsTheShippedModelsOfItsPrefix) {
    using vox_test::ModelNetwork;
    const std::string prefix = root_ + "/prefix", program = prefix + "/bin/voxproc";
    ASSERT_EQ(mkdir(prefix.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((prefix + "/bin").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((prefix + "/lib").c_str(), 0700), 0);
    for (const auto& [from_path, to_path] : {std::pair<std::string, std::string>{VOXPROC_PATH, program},
                                             {VOX_ENGINE_SO, prefix + "/lib/libvox_engine.so.1"}}) {
        std::ifstream from(from_path, std::ios::binary);
        std::ofstream to(to_path, std::ios::binary);
        to << from.rdbuf();
    }
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    // The installed voxproc loads the installed engine.
    const std::string library_path = prefix + "/lib";
    child_setup_ = [library_path] {
        setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
        unsetenv("VOICEKIT_MODEL_DIR");
    };
    write_sound(file("in.wav"), mono(test_signal(5000, 31u)));
    write_sound(file("far.wav"), mono(test_signal(5000, 32u)));
    const std::set<std::string> inputs = list_dir(work_);

    const std::string models = prefix + "/share/voicekit";
    struct Case {
        std::vector<std::string> command;
        const char* model;
        const char* kind;
    };
    // The full synthesis is the default; the designed one has its own model.
    const Case cases[] = {
        {{"ns"}, "ns_full.vxm", "noise-suppressor"},
        {{"ns", "--float32"}, "ns_full.vxm", "noise-suppressor"},
        {{"ns", "--synthesis", "designed"}, "ns_designed.vxm", "noise-suppressor"},
        {{"aec", "--ref", file("far.wav")}, "aec.vxm", "echo-canceller"},
    };
    auto trace = [](const Case& c) {
        std::string text;
        for (const std::string& word : c.command) text += word + " ";
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(trace(c));
        std::vector<std::string> args = c.command;
        args.insert(args.end(), {file("in.wav"), file("out.wav")});
        const RunResult r = run(args, program);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "voxproc: " + models + "/" + c.model + ": the shipped " + c.kind +
                             " model is missing (No such file or directory); choose one with --model FILE.vxm, "
                             "or --engine neutral\n");
        EXPECT_EQ(list_dir(work_), inputs);
    }

    ASSERT_EQ(mkdir((prefix + "/share").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(models.c_str(), 0700), 0);
    vox_test::write_file(models + "/ns_designed.vxm",
                         vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::designed, 3));
    vox_test::write_file(models + "/ns_full.vxm",
                         vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::full, 3));
    vox_test::write_file(models + "/aec.vxm",
                         vox_test::synthetic_model_bytes(ModelNetwork::aec, vox::Synthesis::none, 3));
    for (const Case& c : cases) {
        SCOPED_TRACE(trace(c));
        auto command = [&](const std::vector<std::string>& engine, const char* output) {
            std::vector<std::string> args = c.command;
            args.insert(args.end(), engine.begin(), engine.end());
            args.insert(args.end(), {file("in.wav"), file(output)});
            return args;
        };
        run_ok(command({}, "shipped.wav"), program);
        run_ok(command({"--model", models + "/" + c.model}, "chosen.wav"));
        run_ok(command({"--engine", "neutral"}, "neutral.wav"));
        const std::vector<int16_t> shipped = read_sound(file("shipped.wav")).samples;
        EXPECT_EQ(shipped.size(), size_t{5000});
        EXPECT_EQ(read_sound(file("chosen.wav")).samples, shipped);
        EXPECT_NE(read_sound(file("neutral.wav")).samples, shipped) << "the network changes the sound";
    }
}

// The voxproc of the build tree takes the models of the source tree.
TEST_F(Voxproc, BuildTreeVoxprocTakesTheSourceTreesModels) {
    write_sound(file("in.wav"), mono(test_signal(3000, 33u)));
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "ns_full.vxm"},
        {{"--synthesis", "designed"}, "ns_designed.vxm"},
    };
    for (const auto& [options, model_file] : cases) {
        SCOPED_TRACE(model_file);
        const std::string model = std::string(VOX_SOURCE_DIR) + "/models/" + model_file;
        std::vector<std::string> args = {"ns"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {file("in.wav"), file("out.wav")});
        const RunResult r = run(args);
        struct stat st {};
        if (stat(model.c_str(), &st) == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("voxproc: " + model + ": the shipped noise-suppressor model is missing", 0), 0u)
                << r.err;
        }
    }
}

}  // namespace
}  // namespace voxproc_test
