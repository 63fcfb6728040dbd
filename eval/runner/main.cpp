// vox_eval_run: one sound file through one processor, output aligned with the
// input and of its length (16 kHz mono, 16-bit). The evaluation
// (eval/evaluate.py) calls it once per processor and condition, so every run
// starts from the libraries' load-time state.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "engine_choice.h"
#include "errors.h"
#include "host/aligned_stream.h"
#include "host/rate_stage.h"
#include "host/sound_file.h"
#include "processors.h"
#include "synthesis.h"

namespace vox_eval {
namespace {

// The rate that ns and aec demand of their files and write their output at; resample takes its
// rates from the input file and --rate.
constexpr int kRate = 16000;

const char kUsage[] =
    "usage:\n"
    "  vox_eval_run ns  --proc ours16|ours-float|PEER [--engine E] [--synthesis designed|full]\n"
    "                   [--clean FILE] [--mix PCT] [--engine-lib FILE] noisy.wav out.wav\n"
    "  vox_eval_run aec --proc ours|PEER --ref FILE [--engine E] [--clean FILE] [--engine-lib FILE]\n"
    "                   [--stream-delay MS[,SECONDS:MS...]] mic.wav out.wav\n"
    "  vox_eval_run resample --rate HZ in.wav out.wav   libsoxr, as voxproc converts rates\n"
    "  vox_eval_run list      the processors and peers this build has\n"
    "E: neutral (default), oracle (needs --clean: the clean speech, or the near-end\n"
    "speech as the microphone picks it up), FILE.so (a voxproc engine library) or a\n"
    "model file (run by the engine library, --engine-lib or the one built here).\n"
    "--stream-delay: the reference-to-echo delay webrtc-delay is told, in ms, and its\n"
    "changes (from SECONDS on).\n";

// The command line as parse() leaves it. For ns and aec the combinations are already checked, so
// run() tests only what depends on the processor chosen; for list and resample the options they
// don't use are left unexamined.
struct Options {
    std::string task, proc, engine = "neutral", synthesis_text = "designed", clean, ref, engine_lib, in, out;
    vox::Synthesis synthesis = vox::Synthesis::designed;  // synthesis_text's, once checked
    unsigned mix = 100;
    int rate = 0;
    DelaySchedule stream_delay;
};

// Reads a whole decimal number within low..high. The end pointer catches trailing characters, as
// in "60ms", and a number too large for long comes back as the largest long, which the range then
// refuses.
long parse_number(const std::string& option, const std::string& text, long low, long high) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test: strtol gives 0 for it with the end at the terminator,
    // which would pass a range starting at 0.
    if (text.empty() || *end != '\0' || v < low || v > high) {
        throw UsageError(option + " takes " + std::to_string(low) + ".." + std::to_string(high) + ", not '" + text +
                         "'");
    }
    return v;
}

// "60" or "60,19:180,25.5:90": the delay from the start, then changes.
DelaySchedule parse_schedule(const std::string& text) {
    DelaySchedule schedule;
    size_t start = 0;
    // With <= a trailing comma still yields one last, empty item, which parse_number refuses:
    // "60," goes round again at start 3, its length. After a proper last item start is the length
    // plus 1 and the loop ends.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        const size_t colon = item.find(':');
        DelaySchedule::Change change{0.0, 0};
        if (colon == std::string::npos) {
            // An item without a time holds from second 0, so it makes sense only at the front.
            if (!schedule.changes.empty()) throw UsageError("--stream-delay: only the first item has no time");
        } else {
            char* end = nullptr;
            change.at_s = std::strtod(item.c_str(), &end);
            // The number must end exactly at the colon: for "25.5:90" that is index 4. Times must
            // strictly rise, so "60,0:180" is refused, since the first item already stands at 0.
            if (end != item.c_str() + colon || change.at_s < 0 ||
                (!schedule.changes.empty() && change.at_s <= schedule.changes.back().at_s)) {
                throw UsageError("--stream-delay: '" + item + "' needs rising SECONDS:MS");
            }
        }
        change.delay_ms = static_cast<int>(
            parse_number("--stream-delay", colon == std::string::npos ? item : item.substr(colon + 1), 0, 2000));
        schedule.changes.push_back(change);
        start = comma + 1;
    }
    return schedule;
}

// Reads the options in whatever order they come, then checks them against the task. The checks
// wait until the loop is done because an option may precede the one it depends on. Throws
// UsageError at the first thing wrong.
Options parse(int argc, char** argv) {
    if (argc < 2) throw UsageError("no task given");
    Options o;
    o.task = argv[1];
    if (o.task != "ns" && o.task != "aec" && o.task != "list" && o.task != "resample") {
        throw UsageError("unknown task '" + o.task + "'");
    }
    std::string* positional[] = {&o.in, &o.out};
    int positionals = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i onto it, so the loop does not read the value as an
        // option or a file. A value may therefore start with a dash.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--proc") o.proc = value();
        else if (arg == "--engine") o.engine = value();
        else if (arg == "--synthesis") o.synthesis_text = value();
        else if (arg == "--clean") o.clean = value();
        else if (arg == "--ref") o.ref = value();
        else if (arg == "--engine-lib") o.engine_lib = value();
        else if (arg == "--rate") o.rate = static_cast<int>(parse_number(arg, value(), 8000, 192000));
        else if (arg == "--stream-delay") o.stream_delay = parse_schedule(value());
        else if (arg == "--mix") {
            const std::string v = value();
            char* end = nullptr;
            const unsigned long mix = std::strtoul(v.c_str(), &end, 10);
            // A small negative number such as -1 wraps to a huge unsigned value in strtoul, so the
            // upper bound refuses it too.
            if (v.empty() || *end != '\0' || mix > 1000) throw UsageError("--mix takes 0..1000, not '" + v + "'");
            o.mix = static_cast<unsigned>(mix);
        } else if (!arg.empty() && arg[0] == '-') throw UsageError("unknown option " + arg);
        else if (positionals < 2) *positional[positionals++] = arg;
        else throw UsageError("one input and one output file, not more");
    }
    // list needs no files and no processor, so it leaves before those checks.
    if (o.task == "list") return o;
    if (positionals != 2) throw UsageError("needs an input and an output file");
    if (o.task == "resample") {
        // 0 can only mean that --rate was not given, since accepted values start at 8000.
        if (o.rate == 0) throw UsageError("resample needs --rate");
        return o;
    }
    if (o.rate != 0) throw UsageError("--rate is for resample");
    if (o.proc.empty()) throw UsageError("--proc is missing");
    // An empty schedule means the option was absent: parse_schedule returns at least one change or
    // throws.
    if (!o.stream_delay.changes.empty() && o.proc != "webrtc-delay") {
        throw UsageError("--stream-delay is for webrtc-delay");
    }
    const std::optional<vox::Synthesis> synthesis = vox::synthesis_named(o.synthesis_text);
    // none is a value of the type but not a synthesis to ask for, so it is refused like an unknown
    // name. The default, designed, passes, also for aec.
    if (!synthesis || *synthesis == vox::Synthesis::none) throw UsageError("--synthesis is designed or full");
    o.synthesis = *synthesis;
    if (o.synthesis == vox::Synthesis::full && o.task != "ns") {
        throw UsageError("--synthesis is for the noise suppressor");
    }
    if (o.task == "aec" && o.ref.empty()) throw UsageError("aec needs --ref (the loudspeaker reference)");
    return o;
}

using vox_host::Signal;

// The runner takes mono files only.
Signal read_mono(const std::string& path) { return vox_host::read_signal(path, 0, nullptr); }

// Refuses other rates instead of converting, so a recording is never resampled unnoticed before it
// is measured.
Signal read_16k(const std::string& path) {
    Signal s = read_mono(path);
    if (s.sample_rate != kRate) throw RunError(path, "is at " + std::to_string(s.sample_rate) + " Hz, not 16000");
    return s;
}

// One line per kind, its name first, then our own processors and the peers compiled into this
// build.
void list() {
    std::printf("ns ours16 ours-float");
    for (const auto& name : noise_peer_names()) std::printf(" %s", name.c_str());
    std::printf("\naec ours");
    for (const auto& name : echo_peer_names()) std::printf(" %s", name.c_str());
    // The syntheses of our noise suppressor this build can run.
    std::printf("\nns-synthesis designed full\n");
}

// Carries out one parsed command and returns the exit status. Failures leave as exceptions for
// main() to report, and the output file is written last, after all processing has succeeded.
int run(const Options& o) {
    if (o.task == "list") {
        list();
        return 0;
    }
    if (o.task == "resample") {
        // As voxproc converts, cut or padded to round(length * to / from).
        const Signal in = read_mono(o.in);
        Signal out;
        out.sample_rate = o.rate;
        out.samples = vox_host::convert_rate(in.samples, in.sample_rate, o.rate, o.in);
        // convert_rate's length need not be the exact one, so the end is cut or filled with zeros.
        // 1000 samples from 44100 to 16000 Hz come to 362.8, hence 363. The product is taken in
        // double, which keeps the fraction for the rounding.
        out.samples.resize(
            static_cast<size_t>(std::llround(static_cast<double>(in.samples.size()) * o.rate / in.sample_rate)));
        vox_host::write_signal(o.out, out);
        return 0;
    }
    const Signal in = read_16k(o.in);
    Signal clean, ref;
    if (!o.clean.empty()) clean = read_16k(o.clean);
    if (!o.ref.empty()) ref = read_16k(o.ref);
    // Our names belong to their task: "ours16" under aec counts as a peer name and goes to the
    // peer lookup.
    const bool ours = o.task == "ns" ? (o.proc == "ours16" || o.proc == "ours-float") : o.proc == "ours";
    // The values are compared, not the presence of the options, so naming the defaults outright
    // with a peer is accepted.
    if (!ours && (o.engine != "neutral" || o.synthesis != vox::Synthesis::designed)) {
        throw UsageError("--engine and --synthesis are for our libraries, not for " + o.proc);
    }

    // Declared before the processor so that it is destroyed after it, also when an exception
    // leaves this function: the processor uses the engine until its own end.
    std::unique_ptr<EngineChoice> engine;
    std::unique_ptr<Processor> processor;
    if (ours) {
        const bool full = o.synthesis == vox::Synthesis::full;
        const OracleKind kind = o.task == "aec" ? OracleKind::echo
                                : full          ? OracleKind::noise_full
                                                : OracleKind::noise_designed;
        // Without --clean the target is null, not an empty signal, so that the oracle can refuse
        // to run instead of aiming at silence.
        const OracleRequest oracle{kind, &in.samples, o.clean.empty() ? nullptr : &clean.samples};
        engine = std::make_unique<EngineChoice>(o.engine, oracle, o.engine_lib,
                                                o.task == "ns" ? vox_host::EngineNetwork::noise_suppressor
                                                               : vox_host::EngineNetwork::echo_canceller,
                                                o.synthesis);
        if (o.task == "ns") {
            processor = make_noise_suppressor(
                engine->engine(), o.proc == "ours16" ? NoisePath::int16 : NoisePath::float32, o.synthesis, o.mix);
        } else {
            processor = make_echo_canceller(engine->engine());
        }
    } else {
        processor = o.task == "ns" ? make_noise_peer(o.proc) : make_echo_peer(o.proc, o.stream_delay);
        // The peer makers return null for a name they don't have; it is reported as a usage error,
        // with the usage text.
        if (!processor) throw UsageError("no processor '" + o.proc + "' in this build (see vox_eval_run list)");
    }
    Signal out;
    out.sample_rate = kRate;
    // Only the echo canceller gets a reference; parse() has made sure that aec was given one.
    out.samples = vox_host::run_aligned(*processor, in.samples, o.task == "aec" ? &ref.samples : nullptr);
    processor.reset();  // closes the network before its engine goes
    vox_host::write_signal(o.out, out);
    return 0;
}

}  // namespace
}  // namespace vox_eval

// Parsing and running share one try block, so a usage error found late, such as an oracle without
// --clean, still prints the usage and returns 2.
int main(int argc, char** argv) {
    vox_host::set_program("vox_eval_run", nullptr);
    try {
        return vox_eval::run(vox_eval::parse(argc, argv));
    } catch (const vox_eval::UsageError& e) {
        vox_eval::print_error_line("", e.what());
        std::fputs(vox_eval::kUsage, stderr);
        return 2;
    } catch (const vox_eval::RunError& e) {
        vox_eval::print_error_line(e.subject, e.what());
        return 1;
    } catch (const std::exception& e) {
        // Whatever else is thrown, running out of memory for one, has no file or engine to name
        // and so gets an empty subject.
        vox_eval::print_error_line("", e.what());
        return 1;
    }
}
