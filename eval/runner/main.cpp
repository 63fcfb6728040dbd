// vox_eval_run: one sound file through one processor, output aligned with the
// input and of its length (16 kHz mono, 16-bit). The evaluation
// (eval/evaluate.py) calls it once per processor and condition, so every run
// starts from the libraries' load-time state.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "engine_choice.h"
#include "errors.h"
#include "processors.h"
#include "vox_engine.h"
#include "wav.h"

namespace vox_eval {
namespace {

constexpr int kRate = 16000;

const char kUsage[] =
    "usage:\n"
    "  vox_eval_run ns  --proc ours16|ours-float|PEER [--engine E] [--synthesis designed|full]\n"
    "                   [--clean FILE] [--mix PCT] [--engine-lib FILE] noisy.wav out.wav\n"
    "  vox_eval_run aec --proc ours|PEER --ref FILE [--engine E] [--clean FILE] [--engine-lib FILE]\n"
    "                   mic.wav out.wav\n"
    "  vox_eval_run list      the processors and peers this build has\n"
    "E: neutral (default), oracle (needs --clean: the clean speech, or the near-end\n"
    "speech as the microphone picks it up), FILE.so (a voxproc engine library) or a\n"
    "model file (run by the engine library, --engine-lib or the one built here).\n";

struct Options {
    std::string task, proc, engine = "neutral", synthesis = "designed", clean, ref, engine_lib, in, out;
    unsigned mix = 100;
};

Options parse(int argc, char** argv) {
    if (argc < 2) throw UsageError("no task given");
    Options o;
    o.task = argv[1];
    if (o.task != "ns" && o.task != "aec" && o.task != "list") throw UsageError("unknown task '" + o.task + "'");
    std::string* positional[] = {&o.in, &o.out};
    int positionals = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--proc") o.proc = value();
        else if (arg == "--engine") o.engine = value();
        else if (arg == "--synthesis") o.synthesis = value();
        else if (arg == "--clean") o.clean = value();
        else if (arg == "--ref") o.ref = value();
        else if (arg == "--engine-lib") o.engine_lib = value();
        else if (arg == "--mix") {
            const std::string v = value();
            char* end = nullptr;
            const unsigned long mix = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || mix > 1000) throw UsageError("--mix takes 0..1000, not '" + v + "'");
            o.mix = static_cast<unsigned>(mix);
        } else if (!arg.empty() && arg[0] == '-') throw UsageError("unknown option " + arg);
        else if (positionals < 2) *positional[positionals++] = arg;
        else throw UsageError("one input and one output file, not more");
    }
    if (o.task == "list") return o;
    if (positionals != 2) throw UsageError("needs an input and an output file");
    if (o.proc.empty()) throw UsageError("--proc is missing");
    if (o.synthesis != "designed" && o.synthesis != "full") throw UsageError("--synthesis is designed or full");
    if (o.synthesis == "full" && o.task != "ns") throw UsageError("--synthesis is for the noise suppressor");
    if (o.task == "aec" && o.ref.empty()) throw UsageError("aec needs --ref (the loudspeaker reference)");
    return o;
}

Sound read_16k(const std::string& path) {
    Sound s = read_sound(path);
    if (s.sample_rate != kRate) throw RunError(path, "is at " + std::to_string(s.sample_rate) + " Hz, not 16000");
    return s;
}

void list() {
    std::printf("ns ours16 ours-float");
    for (const auto& name : noise_peer_names()) std::printf(" %s", name.c_str());
    std::printf("\naec ours");
    for (const auto& name : echo_peer_names()) std::printf(" %s", name.c_str());
    // The syntheses of our noise suppressor this build can run.
    std::printf("\nns-synthesis designed full\n");
}

// A model must be of the network the task runs, and a noise model of the
// synthesis it is run through: anything else would measure nonsense.
void check_model(const EngineChoice& engine, const std::string& model, bool noise, bool full) {
    if (engine.model_network() == 0) return;  // not a model file
    if (engine.model_network() != (noise ? VOX_NETWORK_NOISE_SUPPRESSOR : VOX_NETWORK_ECHO_CANCELLER)) {
        throw RunError(model, noise ? "is not a noise-suppressor model" : "is not an echo-canceller model");
    }
    if (noise && engine.model_synthesis() != (full ? VOX_SYNTHESIS_FULL : VOX_SYNTHESIS_DESIGNED)) {
        throw RunError(model, full ? "is trained for the designed synthesis, not the full one"
                                   : "is trained for the full synthesis: give --synthesis full");
    }
}

int run(const Options& o) {
    if (o.task == "list") {
        list();
        return 0;
    }
    const Sound in = read_16k(o.in);
    Sound clean, ref;
    if (!o.clean.empty()) clean = read_16k(o.clean);
    if (!o.ref.empty()) ref = read_16k(o.ref);
    const bool ours = o.task == "ns" ? (o.proc == "ours16" || o.proc == "ours-float") : o.proc == "ours";
    if (!ours && (o.engine != "neutral" || o.synthesis != "designed")) {
        throw UsageError("--engine and --synthesis are for our libraries, not for " + o.proc);
    }

    std::unique_ptr<EngineChoice> engine;
    std::unique_ptr<Processor> processor;
    if (ours) {
        const bool full = o.synthesis == "full";
        const OracleKind kind = o.task == "aec" ? OracleKind::echo
                                : full         ? OracleKind::noise_full
                                               : OracleKind::noise_designed;
        const OracleRequest oracle{kind, &in.samples, o.clean.empty() ? nullptr : &clean.samples};
        engine = std::make_unique<EngineChoice>(o.engine, oracle, o.engine_lib);
        check_model(*engine, o.engine, o.task == "ns", full);
        if (o.task == "ns") {
            processor = make_noise_suppressor(engine->engine(),
                                              o.proc == "ours16" ? NoisePath::int16 : NoisePath::float32,
                                              full ? NoiseSynthesis::full : NoiseSynthesis::designed, o.mix);
        } else {
            processor = make_echo_canceller(engine->engine());
        }
    } else {
        processor = o.task == "ns" ? make_noise_peer(o.proc) : make_echo_peer(o.proc);
        if (!processor) throw UsageError("no processor '" + o.proc + "' in this build (see vox_eval_run list)");
    }
    Sound out;
    out.sample_rate = kRate;
    out.samples = run_aligned(*processor, in.samples, o.task == "aec" ? &ref.samples : nullptr);
    processor.reset();  // closes the network before its engine goes
    write_sound(o.out, out);
    return 0;
}

}  // namespace
}  // namespace vox_eval

int main(int argc, char** argv) {
    try {
        return vox_eval::run(vox_eval::parse(argc, argv));
    } catch (const vox_eval::UsageError& e) {
        std::fprintf(stderr, "vox_eval_run: %s\n%s", e.what(), vox_eval::kUsage);
        return 2;
    } catch (const vox_eval::RunError& e) {
        std::fprintf(stderr, "vox_eval_run: %s: %s\n", e.subject.c_str(), e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vox_eval_run: %s\n", e.what());
        return 1;
    }
}
