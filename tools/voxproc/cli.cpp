#include "cli.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "demo.h"
#include "echo_canceller.h"
#include "errors.h"
#include "noise_suppressor.h"
#include "output_target.h"
#include "sound_file.h"
#include "voice_changer.h"

#ifndef VOXPROC_VERSION
#error "VOXPROC_VERSION must be defined by the build"
#endif

static_assert(VC_DELAY_SAMPLES == 384 && NS_DELAY_SAMPLES == 384 && AEC_DELAY_SAMPLES == 384 &&
                  VC_UNCLE_DELAY_SAMPLES == 940,
              "the delays written in the help texts");

namespace voxproc {
namespace {

// The voice names as the library lists them, for messages: "robot, joker,
// uncle or none".
std::string voice_choices() {
    std::string choices;
    const int count = vc_voice_count();
    for (int v = 0; v < count; ++v) {
        if (v > 0) choices += v + 1 == count ? " or " : ", ";
        choices += vc_voice_name(v);
    }
    return choices;
}

bool is_voice(const std::string& name) {
    for (int v = 0; v < vc_voice_count(); ++v) {
        if (name == vc_voice_name(v)) return true;
    }
    return false;
}

void print_general_help() {
    std::printf(
        "voxproc %s: runs sound files through the voicekit libraries\n"
        "\n"
        "Usage:\n"
        "  voxproc vc --effect NAME [options] in.wav out.wav     voice changer\n"
        "  voxproc ns [options] in.wav out.wav                   noise suppressor\n"
        "  voxproc aec --ref far.wav [options] mic.wav out.wav   echo canceller\n"
        "  voxproc demo DIR                                      example files in DIR\n"
        "  voxproc help [vc|ns|aec|demo]                         help, general or for a command\n"
        "  voxproc --version\n"
        "\n"
        "Input: any file libsndfile reads (WAV, FLAC, AIFF, ...), at 1 kHz to 768 kHz;\n"
        "mono, or one channel picked with --channel N. Other sample formats are\n"
        "converted to 16 bits. The libraries work at 16 kHz: other rates are converted\n"
        "to 16 kHz and back with libsoxr (high quality, linear phase), unless\n"
        "--rate native is given.\n"
        "Output: mono, at the input's sample rate, in the type the output name's\n"
        "extension names: 16-bit PCM in .wav (also for '-' and a name without an\n"
        "extension), .flac, .aiff, .au, .caf, .w64, ...; Vorbis in .ogg or .oga, Opus in\n"
        ".opus and MP3 in .mp3 where this system's libsndfile writes them. Another\n"
        "extension is a command-line error. '-' writes to standard output.\n"
        "It is aligned with the input and has its length: the voice's delay (%d\n"
        "samples, %d for \"uncle\") is removed and blocks of silence follow the input\n"
        "until all of it has come out, unless --keep-delay is given.\n"
        "\n"
        "The output appears only when it is complete. A new file is linked into place;\n"
        "an existing file is replaced keeping its mode, owner and group (or rewritten in\n"
        "place when they cannot be kept or it has other hard links); a symbolic link is\n"
        "written through; a character device, a FIFO and standard output get the\n"
        "finished file in order. voxproc refuses a directory, a block device, a socket,\n"
        "an output that is one of the inputs, an existing file on a read-only file\n"
        "system, and an existing file whose permission bits do not let the user write\n"
        "it (for root too). A write that fails (a full disk) fails the run.\n"
        "A truncated input is processed as far as it goes, with a warning; an input\n"
        "without audio is an error. Clipped output samples are counted in a warning.\n"
        "\n"
        "Exit status: 0 on success, 1 when a file, a library or an engine fails,\n"
        "2 for a wrong command line. Errors are one line on stderr.\n",
        VOXPROC_VERSION, VC_DELAY_SAMPLES, VC_UNCLE_DELAY_SAMPLES);
}

// `delay`: the delay --keep-delay keeps, as the end of its description.
void print_common_options(const char* delay) {
    std::printf(
        "  --channel N         take channel N (1-based) of a multi-channel input\n"
        "  --keep-delay        write the raw stream instead: the input's length rounded\n"
        "                      up to whole blocks of %d, delayed by %s\n"
        "                      (at 16 kHz; converted back to the input's rate)\n"
        "  --rate 16000|native the rate the libraries run at: 16000 (default), the\n"
        "                      rate they are made for, with the input converted to it\n"
        "                      and the output back to the input's rate; native keeps\n"
        "                      the file's own rate (every frequency then moves with it)\n"
        "  -h, --help          this text\n",
        VC_BLOCK_SAMPLES, delay);
}

void print_engine_options(const char* shipped_model) {
    std::printf(
        "  --model FILE.vxm    the model the voicekit engine runs (default: the\n"
        "                      shipped %s, in\n"
        "                      <prefix>/share/voicekit/)\n"
        "  --engine neutral    the neutral engine instead: no network (below)\n"
        "  --engine FILE.so    load the inference engine from FILE.so, a library that\n"
        "                      exports voxproc_engine_create (include/voicekit/voxproc_engine.h)\n"
        "  --engine-values V1,V2,V3,V4,V5\n"
        "                      five 32-bit integers for the engine, default 0,0,0,0,0:\n"
        "                      V1 goes to its nn_open_raw, V2..V5 to its nn_init_raw\n"
        "                      (the voicekit engine takes 0 only)\n",
        shipped_model);
}

void print_vc_help() {
    std::printf(
        "Usage: voxproc vc --effect NAME [options] in.wav out.wav\n"
        "\n"
        "Changes the voice with the voice_changer library.\n"
        "  --effect NAME       robot  a band of the spectrum moved up: a metallic voice\n"
        "                      joker  the spectrum stretched upward by 1.6, the upper\n"
        "                             bands lifted\n"
        "                      uncle  the pitch lowered by the factor 575/1023 (almost\n"
        "                             ten semitones), the duration kept\n"
        "                      none   pass-through: the input comes back unchanged, to\n"
        "                             within one step of 16-bit truncation\n");
    print_common_options("384 samples\n                      (\"uncle\": 940)");
    std::printf(
        "\n"
        "\"uncle\" works in the time domain: its output lines up with its input %d\n"
        "samples later, not %d as with the other voices, and voxproc removes those %d.\n"
        "(Its segments are placed where they match best, so a signal's lag lies\n"
        "between 911 and 970 samples; %d is the middle.)\n"
        "\"robot\" on a loud input can exceed 16 bits; such samples are clipped at full\n"
        "scale, as designed, and voxproc counts them on stderr.\n",
        VC_UNCLE_DELAY_SAMPLES, VC_DELAY_SAMPLES, VC_UNCLE_DELAY_SAMPLES, VC_UNCLE_DELAY_SAMPLES);
}

void print_ns_help() {
    std::printf(
        "Usage: voxproc ns [options] in.wav out.wav\n"
        "\n"
        "Suppresses noise with the noise_suppressor library and an inference engine.\n"
        "  --synthesis NAME    how the network's mask becomes the output:\n"
        "                      full      (default) the mask as a gain on each\n"
        "                                frequency bin: a mask of 1 gives the input\n"
        "                                back, the whole band is the network's\n"
        "                                (the instance API, NS_SYNTHESIS_FULL)\n"
        "                      designed  the designed entry points' synthesis, bit\n"
        "                                for bit what a device gets from\n"
        "                                audio_net_ns_prcess(_float32)\n"
        "                      A model is trained for one of them; the other is\n"
        "                      refused.\n"
        "  --mix PCT           share of the processed signal in percent, 0..%u\n"
        "                      (default 100: the processed signal alone; 0: the input\n"
        "                      alone)\n"
        "  --float32           exchange float tensors with the engine\n"
        "                      (ns_process_block_float32, audio_net_ns_prcess_float32);\n"
        "                      the audio stays 16-bit\n",
        NS_MIX_PERCENT_MAX);
    print_engine_options("ns_full.vxm, or ns_designed.vxm\n                      with --synthesis designed");
    print_common_options("384 samples");
    std::printf(
        "\n"
        "The neutral engine runs no network; its fixed mask is made for the synthesis.\n"
        "Full: a mask of 1 in every bin, so the input comes back unchanged (within one\n"
        "step of 16-bit truncation). Designed: the mask min(1, (1.35 / g)^0.3) per\n"
        "frequency bin, g being the weight the suppressor gives the bin's magnitude\n"
        "feature; this undoes the weighting where g exceeds 1.35 (bins 12-137). A mask\n"
        "cannot exceed 1, so the lowest and the highest bins come back slightly\n"
        "compressed: the pipeline is near-transparent, and louder signals in those\n"
        "bands are softened. The recurrent state is fed back unchanged. Its V1 must\n"
        "be 0 (its only network); V2..V5 are ignored. An engine library's masks are\n"
        "its own: the same engine serves both syntheses.\n");
}

void print_aec_help() {
    std::printf(
        "Usage: voxproc aec --ref far.wav [options] mic.wav out.wav\n"
        "\n"
        "Removes the echo of the far-end signal far.wav (what the loudspeaker played)\n"
        "from the microphone recording mic.wav with the echo_canceller library and an\n"
        "inference engine.\n"
        "  --ref FILE          the reference: same sample rate as the microphone, one\n"
        "                      channel (or --ref-channel N). Sample n of the reference\n"
        "                      is taken as played while microphone sample n was\n"
        "                      captured. A shorter reference is padded with silence,\n"
        "                      a longer one is cut at the microphone's length.\n"
        "  --ref-channel N     take channel N (1-based) of a multi-channel reference\n"
        "  --ref-delay auto|MS how much later than the reference its echo reaches the\n"
        "                      microphone: auto (default) estimates it and follows\n"
        "                      its changes; MS gives it in milliseconds (0 to the\n"
        "                      maximum). The reference is delayed by it before the\n"
        "                      echo canceller sees it; the output keeps its timing.\n"
        "  --max-ref-delay MS  the largest delay auto looks for or MS may give,\n"
        "                      default %g ms, at most %g ms\n",
        ReferenceDelayOptions().max_delay_ms, kMaxRefDelayLimitMs);
    print_engine_options("aec.vxm");
    print_common_options("384 samples");
    std::printf(
        "\n"
        "With auto, the reference goes in undelayed until the estimate is trusted\n"
        "(usually within a second of far-end speech); a change of the delay is\n"
        "crossfaded over 16 ms. The estimate and each change are reported on stderr,\n"
        "one line each (nothing when the echo is found in line with the reference,\n"
        "or not found), and so is a reference that is silent throughout (the output\n"
        "is then the microphone as the echo canceller gives it).\n"
        "\n"
        "The neutral engine runs no network. It answers every block with the\n"
        "masks 1, 1 and 0 (real part, imaginary part, magnitude), which return the\n"
        "microphone signal unchanged; the reference has no influence. The recurrent\n"
        "state is fed back unchanged. Its V1 must be 0 (its only network); V2..V5 are\n"
        "ignored.\n");
}

void print_demo_help() {
    std::printf(
        "Usage: voxproc demo DIR\n"
        "\n"
        "Synthesises a short voice at 16 kHz (glottal pulses with a moving pitch and\n"
        "vibrato through formant resonators, with pauses), runs it through every voice\n"
        "of the voice changer, through the noise suppressor with added noise (the\n"
        "shipped networks of both syntheses: ns_full.vxm, and ns_designed.vxm for\n"
        "comparison) and through the echo canceller with the echo of a synthetic\n"
        "far-end talker (aec.vxm), writes the WAV files into DIR (created if missing)\n"
        "and prints one line per file: name, duration, peak and RMS level.\n");
}

bool print_help_for(const std::string& command) {
    if (command == "vc") print_vc_help();
    else if (command == "ns") print_ns_help();
    else if (command == "aec") print_aec_help();
    else if (command == "demo") print_demo_help();
    else return false;
    return true;
}

[[noreturn]] void usage_error(const std::string& command, const std::string& message) {
    const std::string prefix = command.empty() ? "" : command + ": ";
    const std::string hint = command.empty() ? "voxproc help" : "voxproc help " + command;
    throw UsageError(prefix + message + " (see '" + hint + "')");
}

long long parse_integer(const std::string& command, const std::string& option, const std::string& text,
                        long long min, long long max, const char* what) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    const bool digits_only = !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
    if (!digits_only || *end != '\0' || end == text.c_str() || errno == ERANGE || value < min || value > max) {
        usage_error(command, option + ": '" + text + "' is not " + what);
    }
    return value;
}

// A non-negative number of milliseconds: digits with an optional decimal
// fraction ("150", "62.5").
double parse_milliseconds(const std::string& command, const std::string& option, const std::string& text) {
    bool digits = !text.empty(), point = false;
    for (size_t i = 0; i < text.size() && digits; ++i) {
        if (text[i] == '.' && !point && i > 0 && i + 1 < text.size()) point = true;
        else if (text[i] < '0' || text[i] > '9') digits = false;
    }
    if (!text.empty() && text[0] == '-') usage_error(command, option + ": '" + text + "' is negative: the echo "
                                                     "cannot reach the microphone before the reference");
    if (!digits || text.size() > 12) usage_error(command, option + ": '" + text + "' is not a number of milliseconds");
    return std::strtod(text.c_str(), nullptr);
}

std::string format_ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g ms", ms);
    return text;
}

// --ref-delay within --max-ref-delay, which is within the alignment's limit.
void check_ref_delay(const std::string& command, const ReferenceDelayOptions& options) {
    if (options.max_delay_ms <= 0.0 || options.max_delay_ms > kMaxRefDelayLimitMs) {
        usage_error(command, "--max-ref-delay: " + format_ms(options.max_delay_ms) + " is not between 0 and " +
                                 format_ms(kMaxRefDelayLimitMs));
    }
    if (options.delay_ms > options.max_delay_ms) {
        usage_error(command, "--ref-delay: " + format_ms(options.delay_ms) + " is more than the maximum of " +
                                 format_ms(options.max_delay_ms) + " (--max-ref-delay raises it)");
    }
}

int parse_channel(const std::string& command, const std::string& option, const std::string& text) {
    return static_cast<int>(parse_integer(command, option, text, 1, 1024, "a channel number (1, 2, ...)"));
}

std::array<int32_t, 5> parse_engine_values(const std::string& command, const std::string& text) {
    std::array<int32_t, 5> values{};
    size_t start = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t comma = text.find(',', start);
        const bool last = i + 1 == values.size();
        if ((comma == std::string::npos) != last) {
            usage_error(command, "--engine-values: '" + text + "' is not five integers separated by commas");
        }
        const std::string item = text.substr(start, last ? std::string::npos : comma - start);
        values[i] = static_cast<int32_t>(parse_integer(command, "--engine-values", item,
                                                       std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::max(),
                                                       "a 32-bit integer"));
        start = comma + 1;
    }
    return values;
}

struct OptionSpec {
    const char* name;
    bool takes_value;
    std::function<void(const std::string&)> apply;
};

// Applies the options in `args` (anywhere, "--name VALUE" or "--name=VALUE";
// "--" ends them; each at most once) and returns the other arguments.
// Returns false in `*help` unless -h or --help was given.
std::vector<std::string> scan(const std::string& command, const std::vector<std::string>& args,
                              const std::vector<OptionSpec>& specs, bool* help) {
    std::vector<std::string> positional;
    std::set<std::string> given;
    *help = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (arg == "-h" || arg == "--help") {
            *help = true;
            continue;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : specs) {
            if (name == s.name) spec = &s;
        }
        if (spec == nullptr) usage_error(command, "unknown option '" + name + "'");
        // A second value would silently win over the first.
        if (!given.insert(name).second) usage_error(command, name + " is given more than once");
        std::string value;
        if (spec->takes_value) {
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                usage_error(command, name + " needs a value");
            }
        } else if (equals != std::string::npos) {
            usage_error(command, name + " takes no value");
        }
        spec->apply(value);
    }
    return positional;
}

// --model belongs to the voicekit engine (no --engine).
void check_engine_options(const std::string& command, const EngineOptions& options) {
    if (!options.model_file.empty() && !options.engine_library.empty()) {
        usage_error(command, "--model is for the voicekit engine, not for --engine " + options.engine_library);
    }
}

void expect_files(const std::string& command, const std::vector<std::string>& files, const char* names) {
    if (files.size() != 2) {
        usage_error(command, std::string(files.size() < 2 ? "missing file names" : "too many file names") +
                                 ": expected " + names);
    }
}

// What can be known about the files before any processing: names given, an
// output type this system writes, and an output that is none of the inputs.
void check_files(const std::string& command, const std::string& output, const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
        if (input.empty()) usage_error(command, "an input file name is empty");
    }
    if (output.empty()) usage_error(command, "the output file name is empty");
    check_output_type(output);
    const std::string same = input_that_is_the_output(output, inputs);
    if (!same.empty()) {
        usage_error(command, "'" + same + "' and '" + output + "' are the same file; the output would overwrite it");
    }
}

std::vector<OptionSpec> file_options(const std::string& command, FileOptions& options) {
    return {
        {"--channel", true, [&, command](const std::string& v) { options.channel = parse_channel(command, "--channel", v); }},
        {"--keep-delay", false, [&](const std::string&) { options.keep_delay = true; }},
        {"--rate", true, [&, command](const std::string& v) {
             if (v != "native" && v != "16000") usage_error(command, "--rate: '" + v + "' is not 16000 or native");
             options.native_rate = v == "native";
         }},
    };
}

void add_engine_options(const std::string& command, EngineOptions& options, std::vector<OptionSpec>& specs) {
    specs.push_back({"--engine", true, [&, command](const std::string& v) {
                         if (v.empty()) usage_error(command, "--engine needs a file name or 'neutral'");
                         options.engine_library = v;
                     }});
    specs.push_back({"--model", true, [&, command](const std::string& v) {
                         if (v.empty()) usage_error(command, "--model needs a file name");
                         options.model_file = v;
                     }});
    specs.push_back({"--engine-values", true, [&, command](const std::string& v) {
                         options.engine_values = parse_engine_values(command, v);
                     }});
}

int command_vc(const std::vector<std::string>& args) {
    const std::string command = "vc";
    VcOptions options;
    bool effect_given = false;
    std::vector<OptionSpec> specs = file_options(command, options);
    specs.push_back({"--effect", true, [&](const std::string& v) {
                         options.effect = v;
                         effect_given = true;
                     }});
    bool help = false;
    const std::vector<std::string> files = scan(command, args, specs, &help);
    if (help) {
        print_vc_help();
        return 0;
    }
    if (!effect_given) usage_error(command, "--effect NAME is required (" + voice_choices() + ")");
    if (!is_voice(options.effect))
        usage_error(command, "unknown effect '" + options.effect + "'; choose " + voice_choices());
    expect_files(command, files, "in.wav out.wav");
    options.input = files[0];
    options.output = files[1];
    check_files(command, options.output, {options.input});
    run_vc(options);
    return 0;
}

int command_ns(const std::vector<std::string>& args) {
    const std::string command = "ns";
    NsOptions options;
    std::vector<OptionSpec> specs = file_options(command, options);
    add_engine_options(command, options, specs);
    specs.push_back({"--mix", true, [&](const std::string& v) {
                         options.mix_percent = static_cast<unsigned>(parse_integer(
                             command, "--mix", v, 0, NS_MIX_PERCENT_MAX,
                             ("a whole percentage from 0 to " + std::to_string(NS_MIX_PERCENT_MAX)).c_str()));
                     }});
    specs.push_back({"--float32", false, [&](const std::string&) { options.float32 = true; }});
    specs.push_back({"--synthesis", true, [&](const std::string& v) {
                         if (v != "full" && v != "designed") {
                             usage_error(command, "--synthesis: '" + v + "' is not full or designed");
                         }
                         options.synthesis = v == "full" ? Synthesis::full : Synthesis::designed;
                     }});
    bool help = false;
    const std::vector<std::string> files = scan(command, args, specs, &help);
    if (help) {
        print_ns_help();
        return 0;
    }
    check_engine_options(command, options);
    expect_files(command, files, "in.wav out.wav");
    options.input = files[0];
    options.output = files[1];
    check_files(command, options.output, {options.input});
    run_ns(options);
    return 0;
}

int command_aec(const std::vector<std::string>& args) {
    const std::string command = "aec";
    AecOptions options;
    std::vector<OptionSpec> specs = file_options(command, options);
    add_engine_options(command, options, specs);
    specs.push_back({"--ref", true, [&](const std::string& v) {
                         if (v.empty()) usage_error(command, "--ref needs a file name");
                         options.reference = v;
                     }});
    specs.push_back({"--ref-channel", true, [&](const std::string& v) {
                         options.reference_channel = parse_channel(command, "--ref-channel", v);
                     }});
    specs.push_back({"--ref-delay", true, [&](const std::string& v) {
                         options.ref_delay.delay_ms = v == "auto" ? -1.0 : parse_milliseconds(command, "--ref-delay", v);
                     }});
    specs.push_back({"--max-ref-delay", true, [&](const std::string& v) {
                         options.ref_delay.max_delay_ms = parse_milliseconds(command, "--max-ref-delay", v);
                     }});
    bool help = false;
    const std::vector<std::string> files = scan(command, args, specs, &help);
    if (help) {
        print_aec_help();
        return 0;
    }
    if (options.reference.empty()) usage_error(command, "--ref far.wav is required");
    check_ref_delay(command, options.ref_delay);
    check_engine_options(command, options);
    expect_files(command, files, "mic.wav out.wav");
    options.input = files[0];
    options.output = files[1];
    check_files(command, options.output, {options.input, options.reference});
    run_aec(options);
    return 0;
}

int command_demo(const std::vector<std::string>& args) {
    const std::string command = "demo";
    bool help = false;
    const std::vector<std::string> dirs = scan(command, args, {}, &help);
    if (help) {
        print_demo_help();
        return 0;
    }
    if (dirs.size() != 1) usage_error(command, "expected one directory");
    return run_demo(dirs[0]);
}

int command_help(const std::vector<std::string>& args) {
    if (args.empty()) {
        print_general_help();
        return 0;
    }
    if (args.size() > 1 || !print_help_for(args[0])) {
        usage_error("", "no help for '" + args[0] + "'; commands are vc, ns, aec and demo");
    }
    return 0;
}

}  // namespace

int run_command_line(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) usage_error("", "no command given");
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "--help" || command == "-h") return command_help(args);
    if (command == "help") return command_help(args);
    if (command == "--version" || command == "-V") {
        std::printf("voxproc %s\n", VOXPROC_VERSION);
        return 0;
    }
    if (command == "vc") return command_vc(args);
    if (command == "ns") return command_ns(args);
    if (command == "aec") return command_aec(args);
    if (command == "demo") return command_demo(args);
    usage_error("", "unknown command '" + command + "'; commands are vc, ns, aec, demo and help");
}

}  // namespace voxproc
