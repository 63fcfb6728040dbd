/*
 * Turns the command line into one call of a command and returns its exit status. run_command_line
 * picks a command function, which builds a table of options whose handlers write into local option
 * structs; scan applies that table and returns the remaining arguments. Checks that involve
 * several options run after scan, since options may come in any order. run_files then either
 * checks and runs one input and output pair or hands the whole list to run_batch. Bad arguments
 * are reported through usage_error, which throws instead of returning.
 */
#include "cli.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch.h"
#include "commands.h"
#include "demo.h"
#include "errors.h"
#include "help.h"
#include "host/output_target.h"
#include "host/sound_file.h"
#include "noise_suppressor.h"
#include "synthesis.h"
#include "voice_changer.h"

#ifndef VOXPROC_VERSION
#error "VOXPROC_VERSION must be defined by the build"
#endif

namespace voxproc {

using vox_host::check_output_type;
using vox_host::input_that_is_the_output;
using vox::Synthesis;
namespace {

// The voice names as the library lists them, for messages: "robot, joker,
// uncle or none".
std::string voice_choices() {
    std::string choices;
    const int count = vc_voice_count();
    for (int v = 0; v < count; ++v) {
        // The separator goes in front of each name but the first, and only the last one gets " or
        // ".
        if (v > 0) choices += v + 1 == count ? " or " : ", ";
        choices += vc_voice_name(v);
    }
    return choices;
}

// The comparison is exact, so case matters and an abbreviated name is not accepted.
bool is_voice(const std::string& name) {
    for (int v = 0; v < vc_voice_count(); ++v) {
        if (name == vc_voice_name(v)) return true;
    }
    return false;
}

// Because this does not return, callers go on without an else branch, as if the tested condition
// were false. An empty command leaves out the prefix and points to the general help.
[[noreturn]] void usage_error(const std::string& command, const std::string& message) {
    const std::string prefix = command.empty() ? "" : command + ": ";
    const std::string hint = command.empty() ? "voxproc help" : "voxproc help " + command;
    throw UsageError(prefix + message + " (see '" + hint + "')");
}

// Accepts plain decimal integers from min to max, both included. `what` completes the message
// "'TEXT' is not ...", so it must read as a noun phrase.
long long parse_integer(const std::string& command, const std::string& option, const std::string& text, long long min,
                        long long max, const char* what) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // strtoll itself skips leading blanks and takes a plus sign; this test refuses both, so " 5"
    // and "+5" are errors. A lone "-" passes here and is caught below, where end is still at the
    // start.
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
        // A point counts only once and only with a character on both sides, so ".5", "5." and
        // "1.2.3" all fail while "62.5" passes.
        if (text[i] == '.' && !point && i > 0 && i + 1 < text.size()) point = true;
        else if (text[i] < '0' || text[i] > '9') digits = false;
    }
    // A leading minus has already cleared digits, so this test must come before the general one
    // for its own message to appear.
    if (!text.empty() && text[0] == '-')
        usage_error(command, option + ": '" + text +
                                 "' is negative: the echo "
                                 "cannot reach the microphone before the reference");
    if (!digits || text.size() > 12) usage_error(command, option + ": '" + text + "' is not a number of milliseconds");
    return std::strtod(text.c_str(), nullptr);
}

// %g drops trailing zeros: 150.0 becomes "150 ms" and 62.5 stays "62.5 ms".
std::string format_ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g ms", ms);
    return text;
}

// --ref-delay within --max-ref-delay, which is within the alignment's limit.
void check_ref_delay(const std::string& command, const ReferenceDelayOptions& options) {
    // The maximum is checked first, so the delay below is compared with a limit known to be valid.
    // Zero is refused here, though parse_milliseconds accepts it.
    if (options.max_delay_ms <= 0.0 || options.max_delay_ms > kMaxRefDelayLimitMs) {
        usage_error(command, "--max-ref-delay: " + format_ms(options.max_delay_ms) + " is not between 0 and " +
                                 format_ms(kMaxRefDelayLimitMs));
    }
    // The value -1 that stands for "auto" is below any valid maximum and passes.
    if (options.delay_ms > options.max_delay_ms) {
        usage_error(command, "--ref-delay: " + format_ms(options.delay_ms) + " is more than the maximum of " +
                                 format_ms(options.max_delay_ms) + " (--max-ref-delay raises it)");
    }
}

// Channel numbers on the command line count from 1, and the value is stored that way, without
// conversion to an index.
int parse_channel(const std::string& command, const std::string& option, const std::string& text) {
    return static_cast<int>(parse_integer(command, option, text, 1, 1024, "a channel number (1, 2, ...)"));
}

std::array<int32_t, 5> parse_engine_values(const std::string& command, const std::string& text) {
    std::array<int32_t, 5> values{};
    size_t start = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t comma = text.find(',', start);
        const bool last = i + 1 == values.size();
        // A comma must follow each item except the fifth. "1,2,3,4" fails at the fourth item,
        // which has no comma after it, and "1,2,3,4,5,6" fails at the fifth, which has one.
        if ((comma == std::string::npos) != last) {
            usage_error(command, "--engine-values: '" + text + "' is not five integers separated by commas");
        }
        const std::string item = text.substr(start, last ? std::string::npos : comma - start);
        values[i] =
            static_cast<int32_t>(parse_integer(command, "--engine-values", item, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max(), "a 32-bit integer"));
        // After the fifth item comma is npos and this wraps to 0, which does no harm because the
        // loop ends before start is used again.
        start = comma + 1;
    }
    return values;
}

// One row of a command's option table. The name includes its dashes, and apply gets an empty
// string when takes_value is false.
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
        // Everything after "--" is taken as it is, which lets a file name begin with a dash.
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        // Scanning goes on after a help request, so an unknown or malformed option elsewhere on
        // the line is still an error.
        if (arg == "-h" || arg == "--help") {
            *help = true;
            continue;
        }
        // A lone "-" is too short to be an option and stays an argument, since it names standard
        // input.
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        // Only the first equals sign splits, so "--out-dir=a=b" has the value "a=b". Without one,
        // equals is npos and substr returns the whole argument.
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
                // The next argument is consumed even if it begins with a dash, so "--ref --mix"
                // makes "--mix" the reference name.
                value = args[++i];
            } else {
                usage_error(command, name + " needs a value");
            }
        } else if (equals != std::string::npos) {
            usage_error(command, name + " takes no value");
        }
        // Handlers run in command-line order and may throw; they judge only their own value,
        // because later options have not been seen yet.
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
    int standard_inputs = 0;
    for (const std::string& input : inputs) {
        if (input.empty()) usage_error(command, "an input file name is empty");
        if (input == vox_host::kStandardInputName) ++standard_inputs;
    }
    // Standard input can be read only once, so it cannot serve as both the microphone and the
    // reference.
    if (standard_inputs > 1) usage_error(command, "'-' (standard input) is given for more than one input");
    if (output.empty()) usage_error(command, "the output file name is empty");
    check_output_type(output);
    // An empty result means that no input is the output; this is unambiguous because empty input
    // names were refused above.
    const std::string same = input_that_is_the_output(output, inputs);
    if (!same.empty()) {
        usage_error(command, "'" + same + "' and '" + output + "' are the same file; the output would overwrite it");
    }
}

// The handlers keep a reference to options, so the caller's struct must outlive the returned
// table. Commands pass their own larger struct, and the handlers fill its FileOptions part.
std::vector<OptionSpec> file_options(const std::string& command, FileOptions& options) {
    return {
        {"--channel", true,
         [&, command](const std::string& v) { options.channel = parse_channel(command, "--channel", v); }},
        {"--keep-delay", false, [&](const std::string&) { options.keep_delay = true; }},
        {"--rate", true,
         [&, command](const std::string& v) {
             if (v != "native" && v != "16000") usage_error(command, "--rate: '" + v + "' is not 16000 or native");
             // After the test above only two values are left, so anything that is not "native"
             // means 16000.
             options.native_rate = v == "native";
         }},
        {"--raw", true,
         [&, command](const std::string& v) {
             options.raw_rate =
                 static_cast<int>(parse_integer(command, "--raw", v, vox_host::kMinSampleRate, vox_host::kMaxSampleRate,
                                                ("a sample rate from " + std::to_string(vox_host::kMinSampleRate) +
                                                 " to " + std::to_string(vox_host::kMaxSampleRate) + " Hz")
                                                    .c_str()));
         }},
    };
}

void add_batch_options(const std::string& command, BatchOptions& options, std::vector<OptionSpec>& specs) {
    specs.push_back({"--out-dir", true, [&, command](const std::string& v) {
                         // An empty folder name has to be refused here, because run_files reads an
                         // empty out_dir as the option not being given.
                         if (v.empty()) usage_error(command, "--out-dir needs a folder name");
                         options.out_dir = v;
                     }});
    specs.push_back({"--overwrite", false, [&](const std::string&) { options.overwrite = true; }});
    specs.push_back({"--jobs", true, [&, command](const std::string& v) {
                         // The lower limit of 1 keeps 0 free to mean that --jobs was not given.
                         options.jobs = static_cast<int>(
                             parse_integer(command, "--jobs", v, 1, kMaxJobs,
                                           ("a number of jobs from 1 to " + std::to_string(kMaxJobs)).c_str()));
                     }});
}

// Without --out-dir: one input and its output, as `names` says. With it:
// every file is an input, written under its name in the folder, by
// run_batch. --overwrite and --jobs belong to --out-dir.
template <typename Options, typename Run>
int run_files(const std::string& command, const std::vector<std::string>& files, const char* names,
              const BatchOptions& batch, Options options, const std::vector<std::string>& other_inputs,
              const Run& run) {
    if (batch.out_dir.empty()) {
        // These options would have no effect on a single file, so they are refused rather than
        // ignored.
        if (batch.overwrite || batch.jobs != 0) usage_error(command, "--overwrite and --jobs go with --out-dir DIR");
        expect_files(command, files, names);
        options.input = files[0];
        options.output = files[1];
        std::vector<std::string> inputs = other_inputs;
        // The main input joins the others, such as the echo reference, so that check_files
        // compares the output with all of them.
        inputs.insert(inputs.begin(), options.input);
        check_files(command, options.output, inputs);
        run(options);
        return 0;
    }
    // A problem found here throws before any file is processed; an error inside the function below
    // is counted by run_batch against one file only.
    check_batch(command, files, batch);
    // This is set before the per-file copies are made, so each run of the batch carries it.
    options.instances_only = true;
    return run_batch(files, batch, [&](const std::string& input, const std::string& output) {
        // Several threads run this at once, so each call fills in its own copy and the shared
        // options are only read.
        Options file_options = options;
        file_options.input = input;
        file_options.output = output;
        std::vector<std::string> inputs = other_inputs;
        inputs.insert(inputs.begin(), input);
        // This has to be repeated for each file, as every input has another output that might be
        // the input itself or the reference.
        check_files(command, output, inputs);
        run(file_options);
    });
}

void add_engine_options(const std::string& command, EngineOptions& options, std::vector<OptionSpec>& specs) {
    specs.push_back({"--engine", true, [&, command](const std::string& v) {
                         // An empty name would look the same as no --engine, which selects the
                         // voicekit engine.
                         if (v.empty()) usage_error(command, "--engine needs a file name or 'neutral'");
                         options.engine_library = v;
                     }});
    specs.push_back({"--model", true, [&, command](const std::string& v) {
                         if (v.empty()) usage_error(command, "--model needs a file name");
                         options.model_file = v;
                     }});
    specs.push_back({"--engine-values", true,
                     [&, command](const std::string& v) { options.engine_values = parse_engine_values(command, v); }});
}

int command_vc(const std::vector<std::string>& args) {
    const std::string command = "vc";
    VcOptions options;
    BatchOptions batch;
    // A flag of its own tells a missing option from an empty value: --effect "" is reported as an
    // unknown effect, not as missing.
    bool effect_given = false;
    std::vector<OptionSpec> specs = file_options(command, options);
    add_batch_options(command, batch, specs);
    specs.push_back({"--effect", true, [&](const std::string& v) {
                         options.effect = v;
                         effect_given = true;
                     }});
    bool help = false;
    const std::vector<std::string> files = scan(command, args, specs, &help);
    // Help is handled before the required options are checked, so "vc --help" works without
    // --effect.
    if (help) {
        print_help_for(command);
        return 0;
    }
    if (!effect_given) usage_error(command, "--effect NAME is required (" + voice_choices() + ")");
    if (!is_voice(options.effect))
        usage_error(command, "unknown effect '" + options.effect + "'; choose " + voice_choices());
    return run_files(command, files, "in.wav out.wav", batch, options, {}, run_vc);
}

int command_ns(const std::vector<std::string>& args) {
    const std::string command = "ns";
    NsOptions options;
    BatchOptions batch;
    std::vector<OptionSpec> specs = file_options(command, options);
    add_batch_options(command, batch, specs);
    add_engine_options(command, options, specs);
    specs.push_back({"--mix", true, [&](const std::string& v) {
                         // The cast to unsigned cannot change the value, because the range starts
                         // at 0.
                         options.mix_percent = static_cast<unsigned>(parse_integer(
                             command, "--mix", v, 0, NS_MIX_PERCENT_MAX,
                             ("a whole percentage from 0 to " + std::to_string(NS_MIX_PERCENT_MAX)).c_str()));
                     }});
    specs.push_back({"--float32", false, [&](const std::string&) { options.float32 = true; }});
    specs.push_back({"--synthesis", true, [&](const std::string& v) {
                         const std::optional<Synthesis> named = vox::synthesis_named(v);
                         // The first half must come first, since an empty optional may not be
                         // dereferenced. Synthesis::none is a value of the type but not a choice
                         // for the user.
                         if (!named || *named == Synthesis::none) {
                             usage_error(command, "--synthesis: '" + v + "' is not full or designed");
                         }
                         options.synthesis = *named;
                     }});
    bool help = false;
    const std::vector<std::string> files = scan(command, args, specs, &help);
    if (help) {
        print_help_for(command);
        return 0;
    }
    check_engine_options(command, options);
    return run_files(command, files, "in.wav out.wav", batch, options, {}, run_ns);
}

int command_aec(const std::vector<std::string>& args) {
    const std::string command = "aec";
    AecOptions options;
    BatchOptions batch;
    std::vector<OptionSpec> specs = file_options(command, options);
    add_batch_options(command, batch, specs);
    add_engine_options(command, options, specs);
    specs.push_back({"--ref", true, [&](const std::string& v) {
                         // An empty reference name is refused at once; otherwise it would be
                         // reported below as a missing --ref.
                         if (v.empty()) usage_error(command, "--ref needs a file name");
                         options.reference = v;
                     }});
    specs.push_back({"--ref-channel", true, [&](const std::string& v) {
                         options.reference_channel = parse_channel(command, "--ref-channel", v);
                     }});
    specs.push_back({"--ref-delay", true, [&](const std::string& v) {
                         // -1 cannot clash with a typed delay, because parse_milliseconds refuses
                         // negative numbers.
                         options.ref_delay.delay_ms =
                             v == "auto" ? -1.0 : parse_milliseconds(command, "--ref-delay", v);
                     }});
    specs.push_back({"--max-ref-delay", true, [&](const std::string& v) {
                         options.ref_delay.max_delay_ms = parse_milliseconds(command, "--max-ref-delay", v);
                     }});
    bool help = false;
    const std::vector<std::string> files = scan(command, args, specs, &help);
    if (help) {
        print_help_for(command);
        return 0;
    }
    if (options.reference.empty()) usage_error(command, "--ref far.wav is required");
    // Both delays are compared only now, so --ref-delay may stand before the --max-ref-delay that
    // permits it.
    check_ref_delay(command, options.ref_delay);
    check_engine_options(command, options);
    // Passing the reference as another input extends the same-file check to it, so the output
    // cannot replace the far-end recording.
    return run_files(command, files, "mic.wav out.wav", batch, options, {options.reference}, run_aec);
}

int command_demo(const std::vector<std::string>& args) {
    const std::string command = "demo";
    bool help = false;
    // With an empty option table, anything that looks like an option, other than a help request,
    // is reported as unknown.
    const std::vector<std::string> dirs = scan(command, args, {}, &help);
    if (help) {
        print_help_for(command);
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
    // With more than one argument the test is already true, so print_help_for is not called and no
    // help appears before the error.
    if (args.size() > 1 || !print_help_for(args[0])) {
        usage_error("", "no help for '" + args[0] + "'; commands are vc, ns, aec and demo");
    }
    return 0;
}

}  // namespace

int run_command_line(int argc, char** argv) {
    // The program name in argv[0] is skipped, so argc must be at least 1.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) usage_error("", "no command given");
    const std::string command = args[0];
    args.erase(args.begin());
    // The remaining arguments are passed on, so "voxproc --help ns" does the same as "voxproc help
    // ns".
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
    // No return is needed after this, since usage_error throws; the caller must catch UsageError.
    usage_error("", "unknown command '" + command + "'; commands are vc, ns, aec, demo and help");
}

}  // namespace voxproc
