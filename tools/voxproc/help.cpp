/*
 * Prints the help texts on standard output: the general one, or the one of a command that
 * print_help_for picks by name. The texts of vc, ns and aec are put together from a part of their
 * own and shared option blocks, so an option common to several commands is worded once. Limits and
 * delays mostly come in as printf arguments from the libraries' and the tool's constants, while
 * other figures are written out in the text. Options are not parsed here, so a change in what an
 * option does has to be carried into its text by hand.
 */
#include "help.h"

#include <cstdio>

#include "batch.h"
#include "commands.h"
#include "echo_canceller.h"
#include "noise_suppressor.h"
#include "voice_changer.h"

#ifndef VOXPROC_VERSION
#error "VOXPROC_VERSION must be defined by the build"
#endif

// The help functions pass "384 samples" and "940" as plain text, so a library with another delay
// has to stop the build here until the texts follow. print_general_help relies on the equality
// too: it prints VC_DELAY_SAMPLES as the delay for all three libraries. At 16 kHz, 384 samples are
// 24 ms and 940 samples are 58.75 ms.
static_assert(VC_DELAY_SAMPLES == 384 && NS_DELAY_SAMPLES == 384 && AEC_DELAY_SAMPLES == 384 &&
                  VC_UNCLE_DELAY_SAMPLES == 940,
              "the delays written in the help texts");

namespace voxproc {
namespace {

// `delay`: the delay --keep-delay keeps, as the end of its description.
void print_common_options(const char* delay) {
    // The arguments fill the conversions in the order they stand in the text: block size, delay,
    // largest job count. The block size is the voice changer's in the help of ns and aec as well,
    // so a library with blocks of another length would need a parameter here, as the delay has. A
    // percent sign added to this text must be doubled, but one inside the delay prints as it is,
    // since that goes through %s.
    std::printf(
        "  --channel N         take channel N (1-based) of a multi-channel input and\n"
        "                      write it alone (default: every channel, each on its own)\n"
        "  --keep-delay        write the raw stream instead: the input's length rounded\n"
        "                      up to whole blocks of %d, delayed by %s\n"
        "                      (at 16 kHz; converted back to the input's rate)\n"
        "  --rate 16000|native the rate the libraries run at: 16000 (default), the\n"
        "                      rate they are made for, with the input converted to it\n"
        "                      and the output back to the input's rate; native keeps\n"
        "                      the file's own rate (every frequency then moves with it)\n"
        "  --raw RATE          the input is headerless 16-bit little-endian mono PCM at\n"
        "                      RATE Hz\n"
        "  --out-dir DIR       every file named is an input, written to DIR under its\n"
        "                      own name (voxproc CMD [options] --out-dir DIR in.wav...)\n"
        "  --overwrite         with --out-dir: replace outputs that exist (default:\n"
        "                      such a file is an error and stays as it was)\n"
        "  --jobs N            with --out-dir: files processed at once (1 to %d;\n"
        "                      default: one per core)\n"
        "  -h, --help          this text\n",
        VC_BLOCK_SAMPLES, delay, kMaxJobs);
}

// shipped_model lands in the middle of a sentence, right before a comma, so it is a phrase without
// a full stop. The word "below" in the text for the neutral engine points to a paragraph that the
// caller has to print afterwards; print_ns_help and print_aec_help both end with one. The
// operations named for V1 to V5 are among those EngineSource::load_library demands of a library.
void print_engine_options(const char* shipped_model) {
    std::printf(
        "  --model FILE.vxm    the model the voicekit engine runs (default: the\n"
        "                      shipped %s, in $VOICEKIT_MODEL_DIR, else\n"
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
    // The factor for "uncle" worked out: 575/1023 is about 0.562, so a pitch of 200 Hz comes out
    // near 112 Hz, and 12 * log2(0.562) is about -9.97 semitones, the "almost ten" of the text.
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
    // The line break and the 22 spaces belong to the argument: they put the second delay under the
    // column where the option descriptions start. The shared text then adds its own line break.
    print_common_options("384 samples\n                      (\"uncle\": 940)");
    // The four conversions print 940, 384, 940 and 940. The limits 911 and 970 are written out and
    // their middle is 940.5, so they have to be measured anew whenever VC_UNCLE_DELAY_SAMPLES
    // changes.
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
    // NS_MIX_PERCENT_MAX is printed with %u and so has to be an unsigned int; printf cannot check
    // the type, and a mismatch is undefined behaviour.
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
    // Two names, because the default model follows --synthesis, as in EngineSource::shipped_model.
    // They are plain text here, so renaming a shipped model means changing them too.
    print_engine_options("ns_full.vxm, or ns_designed.vxm\n                      with --synthesis designed");
    print_common_options("384 samples");
    // The designed mask by example: a bin with g = 2.7 gets (1.35 / 2.7)^0.3, about 0.81, while
    // one with g = 1 would get about 1.09 and is held at 1. That cap is why the weighting is
    // undone only where g exceeds 1.35. The call has no arguments, so a percent sign added to the
    // text would be read as a conversion and must be doubled.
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
    // The default delay is read from a freshly constructed ReferenceDelayOptions, so the text
    // follows that field's initial value without a second constant. %g needs floating-point
    // arguments and drops trailing zeros, so a value of 250.0 would show as 250. As an example of
    // the option, --ref-delay 100 at 16 kHz holds the reference back by 1600 samples.
    std::printf(
        "Usage: voxproc aec --ref far.wav [options] mic.wav out.wav\n"
        "\n"
        "Removes the echo of the far-end signal far.wav (what the loudspeaker played)\n"
        "from the microphone recording mic.wav with the echo_canceller library and an\n"
        "inference engine.\n"
        "  --ref FILE          the reference: same sample rate as the microphone, one\n"
        "                      channel, or the microphone's channels, one for each\n"
        "                      (or --ref-channel N). Sample n of the reference\n"
        "                      is taken as played while microphone sample n was\n"
        "                      captured. A shorter reference is padded with silence;\n"
        "                      a longer one goes on while the microphone's last\n"
        "                      samples come out, and is cut there.\n"
        "  --ref-channel N     take channel N (1-based) of a multi-channel reference\n"
        "  --ref-delay auto|MS how much later than the reference its echo reaches the\n"
        "                      microphone: auto (default) estimates it and follows\n"
        "                      its changes; MS gives it in milliseconds (0 to the\n"
        "                      maximum). The reference is delayed by it before the\n"
        "                      echo canceller sees it; the output keeps its timing.\n"
        "  --max-ref-delay MS  the largest delay auto applies or MS may give,\n"
        "                      default %g ms, at most %g ms (auto looks for the\n"
        "                      echo %g ms further, for the room's direct path)\n",
        ReferenceDelayOptions().max_delay_ms, kMaxRefDelayLimitMs, kRefDelaySearchMarginMs);
    // One name is enough here, since the echo canceller's model does not depend on a synthesis.
    print_engine_options("aec.vxm");
    print_common_options("384 samples");
    // The 16 ms crossfade, 256 samples at 16 kHz, and the masks 1, 1 and 0 are written out and not
    // taken from constants, so a change in the delay tracking or the neutral engine has to be
    // repeated here.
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
    // This retells run_demo, which takes a directory and no options, so the shared option blocks
    // are left out. A complete run prints eleven lines, one for each file: the voice, four
    // voice-changer results, the noisy input with two results, and the two echo inputs with one
    // result. A step added there changes this text as well.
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

}  // namespace

void print_general_help() {
    // VOXPROC_VERSION goes through %s, so the build has to define it as a quoted string. The two
    // delays follow it in the order of the text, the common one and then that of "uncle".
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
        "each channel processed on its own, or one picked with --channel N. Other\n"
        "sample formats are converted to 16 bits. The libraries work at 16 kHz: other\n"
        "rates are converted to 16 kHz and back with libsoxr (high quality, linear\n"
        "phase), unless --rate native is given. '-' reads standard input (whole, up\n"
        "to 512 MiB).\n"
        "Output: the input's channels, at its rate, in the type the output name's\n"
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
        "With --out-dir a file that fails is named and the others go on; one line shows\n"
        "the batch's progress on a terminal and a summary line ends it.\n"
        "\n"
        "Exit status: 0 on success, 1 when a file, a library or an engine fails,\n"
        "2 for a wrong command line; of a batch, the worst file's. Errors are one line\n"
        "on stderr.\n",
        VOXPROC_VERSION, VC_DELAY_SAMPLES, VC_UNCLE_DELAY_SAMPLES);
}

// Returns false without printing for a name it does not know, which leaves the reaction to the
// caller. The match is exact, so "VC" and an empty name are both unknown. A new command needs a
// branch here, and in print_general_help a usage line and its name in the list after "voxproc
// help".
bool print_help_for(const std::string& command) {
    if (command == "vc") print_vc_help();
    else if (command == "ns") print_ns_help();
    else if (command == "aec") print_aec_help();
    else if (command == "demo") print_demo_help();
    else return false;
    return true;
}

}  // namespace voxproc
