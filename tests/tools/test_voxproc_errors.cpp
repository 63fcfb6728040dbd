// voxproc's errors: one line on stderr, nothing left behind.
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "echo_canceller.h"
#include "noise_suppressor.h"
#include "voxproc_fixture.h"
#include "vxm_writer.h"

namespace voxproc_test {
namespace {

// One row of the table of runs that must fail: the label shown on a failure, the expected exit
// status and the builder of the command line. What a failed run must say and leave behind is
// checked in one loop, the same for each row.
struct ErrorCase {
    const char* name;
    int status;  // 1: a file, library or engine failed; 2: the command line
    // Built only when the row is run. The function that turns a short name into a path in the
    // working directory comes in as a parameter, so the table's lambdas need not capture the
    // fixture.
    std::function<std::vector<std::string>(const std::function<std::string(const char*)>& file)> args;
};

// Writes all the input files first, takes a listing of the directory, then runs the table against
// it. A row that needs a missing file uses a name that is not written here, such as nothing.wav,
// far.wav, none.vxm or engine.so; adding a file of that name would change what the row tests.
TEST_F(Voxproc, ErrorsGiveOneLineAndLeaveNoFile) {
    write_sound(file("mono.wav"), mono(test_signal(2000, 3u)));
    write_sound(file("mono8k.wav"), mono(test_signal(2000, 4u), 8000));
    write_sound(file("mono44k.wav"), mono(test_signal(2000, 4u), 44100));
    Sound stereo;
    stereo.channels = 2;
    // 4000 samples over two channels make 2000 frames, the length of the mono files.
    stereo.samples = test_signal(4000, 5u);
    write_sound(file("stereo.wav"), stereo);
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before any run reads it.
    std::ofstream(file("text.wav")) << "this is not a sound file\n";
    write_sound(file("header_only.wav"), mono({}));
    write_truncated_wav(file("no_data.wav"), 3000, 0);
    using vox_test::ModelNetwork;
    // The three models differ in network and synthesis so that each wrong pairing can be tried: an
    // aec model given to ns, a noise model given to aec, and well-matched models whose engine is
    // then made to fail on its values.
    vox_test::write_file(file("aec.vxm"), vox_test::synthetic_model_bytes(ModelNetwork::aec, vox::Synthesis::none, 1));
    vox_test::write_file(file("ns.vxm"),
                         vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::designed, 1));
    vox_test::write_file(file("full.vxm"), vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::full, 1));
    std::vector<uint8_t> damaged = vox_test::synthetic_model_bytes(ModelNetwork::ns, vox::Synthesis::designed, 1);
    // Keeps the first third of a valid model, so the file begins as a model should and breaks off
    // later; mono.wav given as a model covers the file that is wrong from its start.
    damaged.resize(damaged.size() / 3);
    vox_test::write_file(file("damaged.vxm"), damaged);
    // Taken after the last input is written. Nothing is deleted between rows, so a file left by
    // one row makes the rows after it fail as well; look at the first failure.
    const std::set<std::string> inputs = list_dir(work_);

    using F = std::function<std::string(const char*)>;
    const ErrorCase cases[] = {
        {"missing input", 1,
         [](const F& f) {
             return std::vector<std::string>{"vc", "--effect", "robot", f("nothing.wav"), f("out.wav")};
         }},
        {"not audio", 1,
         [](const F& f) {
             return std::vector<std::string>{"vc", "--effect", "robot", f("text.wav"), f("out.wav")};
         }},
        {"input is a directory", 1,
         [](const F& f) {
             return std::vector<std::string>{"vc", "--effect", "robot", f(""), f("out.wav")};
         }},
        {"channel out of range", 1,
         [](const F& f) {
             // The file has two channels, so 3 is out of range. It is status 1 and not 2 because
             // the channel count is known only once the file has been read.
             return std::vector<std::string>{"vc", "--effect", "none", "--channel", "3", f("stereo.wav"), f("out.wav")};
         }},
        {"output directory missing", 1,
         [](const F& f) {
             return std::vector<std::string>{"vc", "--effect", "none", f("mono.wav"), f("no/such/dir/out.wav")};
         }},
        {"input of a header only", 1,
         [](const F& f) {
             // This header is complete and states no samples, unlike the next row, where the
             // samples are missing.
             return std::vector<std::string>{"vc", "--effect", "none", f("header_only.wav"), f("out.wav")};
         }},
        {"input whose data is missing", 1,
         [](const F& f) {
             return std::vector<std::string>{"ns", f("no_data.wav"), f("out.wav")};
         }},
        // Found before the input is opened: a missing input would be status 1.
        {"unwritable output type", 2,
         [](const F& f) {
             return std::vector<std::string>{"vc", "--effect", "none", f("nothing.wav"), f("out.xyz")};
         }},
        {"output type that cannot take the rate", 2,
         [](const F& f) {
             // The input has to exist here, since its 44100 Hz is what the Opus output cannot take
             // (Opus knows 8, 12, 16, 24 and 48 kHz). It still counts as a command line error.
             return std::vector<std::string>{"vc", "--effect", "none", f("mono44k.wav"), f("out.opus")};
         }},
        {"empty output name", 2,
         [](const F& f) {
             // The input is missing too, so status 2 also shows that the empty output name is
             // found first.
             return std::vector<std::string>{"vc", "--effect", "none", f("nothing.wav"), ""};
         }},
        {"empty input name", 2,
         [](const F& f) {
             return std::vector<std::string>{"vc", "--effect", "none", "", f("out.wav")};
         }},
        {"effect given twice", 2,
         [](const F& f) {
             // The two spellings, "--effect robot" and "--effect=joker", must count as the same
             // option. With nothing.wav as input, a repeat that went unnoticed would end in status
             // 1.
             return std::vector<std::string>{"vc",        "--effect", "robot", "--effect=joker", f("nothing.wav"),
                                             f("out.wav")};
         }},
        {"flag given twice", 2,
         [](const F& f) {
             // The second --float32 stands between the file names, so options are still looked for
             // after the first of them.
             return std::vector<std::string>{"ns", "--float32", f("nothing.wav"), "--float32", f("out.wav")};
         }},
        {"reference given twice", 2,
         [](const F& f) {
             // Neither far.wav nor nothing.wav exists: the repeat has to be found before a
             // reference or an input is opened.
             return std::vector<std::string>{"aec",        "--ref",          f("mono.wav"), "--ref",
                                             f("far.wav"), f("nothing.wav"), f("out.wav")};
         }},
        {"unknown option", 2,
         [](const F& f) {
             return std::vector<std::string>{"vc", "--effect", "none", "--loud", f("mono.wav"), f("out.wav")};
         }},
        {"unknown effect", 2,
         [](const F& f) {
             // Effect names are matched by case: "robot" is accepted in other rows, "Robot" is
             // not.
             return std::vector<std::string>{"vc", "--effect", "Robot", f("mono.wav"), f("out.wav")};
         }},
        {"no effect", 2,
         [](const F& f) {
             return std::vector<std::string>{"vc", f("mono.wav"), f("out.wav")};
         }},
        {"one file name", 2,
         [](const F& f) {
             return std::vector<std::string>{"vc", "--effect", "none", f("mono.wav")};
         }},
        {"unknown command", 2,
         [](const F& f) {
             return std::vector<std::string>{"mix", f("mono.wav"), f("out.wav")};
         }},
        {"mix not a number", 2,
         [](const F& f) {
             return std::vector<std::string>{"ns", "--mix", "half", f("mono.wav"), f("out.wav")};
         }},
        {"mix negative", 2,
         [](const F& f) {
             return std::vector<std::string>{"ns", "--mix", "-1", f("mono.wav"), f("out.wav")};
         }},
        {"mix too large", 2,
         [](const F& f) {
             return std::vector<std::string>{"ns", "--mix=101", f("mono.wav"), f("out.wav")};
         }},
        {"mix without value", 2,
         [](const F& f) {
             // The option stands last, so there is no argument after it that could be taken for
             // its value.
             return std::vector<std::string>{"ns", f("mono.wav"), f("out.wav"), "--mix"};
         }},
        {"four engine values", 2,
         [](const F& f) {
             // The other rows give five values; a list of four is refused and not filled up.
             return std::vector<std::string>{"ns", "--engine-values", "0,0,0,0", f("mono.wav"), f("out.wav")};
         }},
        {"engine value too large", 2,
         [](const F& f) {
             // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
             return std::vector<std::string>{"ns", "--engine-values", "0,0,0,0,2147483648", f("mono.wav"),
                                             f("out.wav")};
         }},
        {"engine library missing", 1,
         [](const F& f) {
             return std::vector<std::string>{"ns", "--engine", f("engine.so"), f("mono.wav"), f("out.wav")};
         }},
        {"library without factory", 1,
         [](const F& f) {
             return std::vector<std::string>{"ns", "--engine", NOT_AN_ENGINE_PATH, f("mono.wav"), f("out.wav")};
         }},
        {"engine open fails", 1,
         [](const F& f) {
             // The list is well formed, so the command line passes and the engine itself refuses
             // the 5 when it is opened: status 1, where a malformed list gives 2.
             return std::vector<std::string>{"ns",        "--engine",    "neutral",   "--engine-values",
                                             "5,0,0,0,0", f("mono.wav"), f("out.wav")};
         }},
        {"model engine open fails", 1,
         [](const F& f) {
             // The model is intact and of the right network, which leaves the first engine value,
             // 1, as the cause of the failure. The next row does the same through the designed
             // synthesis with its own model.
             return std::vector<std::string>{"ns",        "--model",     f("full.vxm"), "--engine-values",
                                             "1,0,0,0,0", f("mono.wav"), f("out.wav")};
         }},
        {"designed model engine open fails", 1,
         [](const F& f) {
             return std::vector<std::string>{"ns",        "--synthesis", "designed",
                                             "--model",   f("ns.vxm"),   "--engine-values",
                                             "1,0,0,0,0", f("mono.wav"), f("out.wav")};
         }},
        {"model missing", 1,
         [](const F& f) {
             return std::vector<std::string>{"ns", "--model", f("none.vxm"), f("mono.wav"), f("out.wav")};
         }},
        {"model damaged", 1,
         [](const F& f) {
             return std::vector<std::string>{"ns", "--model", f("damaged.vxm"), f("mono.wav"), f("out.wav")};
         }},
        {"model not a model", 1,
         [](const F& f) {
             // mono.wav is a good sound file and serves as both model and input, so only its use
             // as a model can fail.
             return std::vector<std::string>{"ns", "--model", f("mono.wav"), f("mono.wav"), f("out.wav")};
         }},
        {"ns with an echo-canceller model", 1,
         [](const F& f) {
             return std::vector<std::string>{"ns", "--model", f("aec.vxm"), f("mono.wav"), f("out.wav")};
         }},
        {"unknown synthesis", 2,
         [](const F& f) {
             return std::vector<std::string>{"ns", "--synthesis", "Full", f("mono.wav"), f("out.wav")};
         }},
        {"synthesis without value", 2,
         [](const F& f) {
             return std::vector<std::string>{"ns", f("mono.wav"), f("out.wav"), "--synthesis"};
         }},
        {"aec with a noise model", 1,
         [](const F& f) {
             return std::vector<std::string>{"aec",       "--ref",       f("mono.wav"), "--model",
                                             f("ns.vxm"), f("mono.wav"), f("out.wav")};
         }},
        {"model with another engine", 2,
         [](const F& f) {
             // Both options are valid alone and the model file is good; the combination is refused
             // as a command line error.
             return std::vector<std::string>{"ns",        "--engine",    "neutral",   "--model",
                                             f("ns.vxm"), f("mono.wav"), f("out.wav")};
         }},
        {"loaded engine open fails", 1,
         [](const F& f) {
             return std::vector<std::string>{
                 "aec",       "--ref",       f("mono.wav"), "--engine", EXAMPLE_ENGINE_PATH, "--engine-values",
                 "5,0,0,0,0", f("mono.wav"), f("out.wav")};
         }},
        {"rate not 16000 or native", 2,
         [](const F& f) {
             return std::vector<std::string>{"vc", "--effect", "none", "--rate", "48000", f("mono.wav"), f("out.wav")};
         }},
        {"aec without --ref", 2,
         [](const F& f) {
             return std::vector<std::string>{"aec", f("mono.wav"), f("out.wav")};
         }},
        {"aec rates differ", 1,
         [](const F& f) {
             // The rates can be compared only after both files are opened, hence status 1, unlike
             // a missing --ref, which the command line shows by itself.
             return std::vector<std::string>{"aec", "--ref", f("mono8k.wav"), f("mono.wav"), f("out.wav")};
         }},
        {"aec stereo reference", 1,
         [](const F& f) {
             return std::vector<std::string>{"aec", "--ref", f("stereo.wav"), f("mono.wav"), f("out.wav")};
         }},
        {"aec missing reference", 1,
         [](const F& f) {
             return std::vector<std::string>{"aec", "--ref", f("far.wav"), f("mono.wav"), f("out.wav")};
         }},
    };
    // Captures the fixture, so it must not outlive this test; the rows only borrow it during the
    // call below.
    const F path = [this](const char* name) { return file(name); };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.args(path));
        EXPECT_EQ(r.status, c.status) << r.err;
        // rfind with position 0 tries only the start of the text: it gives 0 if the line begins
        // with the prefix and npos otherwise.
        EXPECT_EQ(r.err.rfind("voxproc: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(list_dir(work_), inputs) << "an output or temporary file was left";
    }
}

// Runs each processing path with an engine that fails partway, and checks the status, the position
// named in the error, what reaches standard output and that the half-made output is gone.
TEST_F(Voxproc, ABlockCallFailingMidStreamLeavesNoFile) {
    // Ten blocks, so the failure on the third comes with seven still to go and cannot be mistaken
    // for the end of the stream.
    write_sound(file("in.wav"), mono(test_signal(10 * NS_BLOCK_SAMPLES, 6u)));
    const std::set<std::string> inputs = list_dir(work_);
    // The engine fails its third nn_forward: two blocks are written by then.
    const std::vector<std::string> engine = {"--engine", FAILING_ENGINE_PATH, "--engine-values", "0,3,0,0,0"};
    // The designed entry points report on standard output; the instance API
    // of the full synthesis prints nothing, and voxproc's line says it all.
    struct Case {
        std::vector<std::string> command;
        const char* report;
        const char* error;  // in voxproc's line
    };
    // The reports are compared whole, including the function name and the number in them, so a
    // change to that text in an entry point must be made here too.
    const Case cases[] = {
        {{"ns", "--synthesis", "designed"}, "[ERR][audio_net_ns_prcess]574:nn_t fail\n", "audio_net_ns_prcess failed"},
        {{"ns", "--synthesis", "designed", "--float32"},
         "[ERR][audio_net_ns_prcess_float32]692:nn_t fail\n",
         "audio_net_ns_prcess_float32 failed"},
        {{"ns"}, "", "ns_process_block failed"},
        {{"ns", "--float32"}, "", "ns_process_block_float32 failed"},
        {{"aec", "--ref", file("in.wav")}, "[ERR][audio_net_aec_prcess]281:nn_t fail\n", "audio_net_aec_prcess failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args = c.command;
        args.insert(args.end(), engine.begin(), engine.end());
        // The file names go last, after the engine options, which are the same for all cases.
        args.insert(args.end(), {file("in.wav"), file("out.wav")});
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Two good blocks cover samples 0 to 2 * NS_BLOCK_SAMPLES - 1, so the failing one starts
        // at 2 * NS_BLOCK_SAMPLES. The aec case is held to the same number.
        EXPECT_NE(
            r.err.find(std::string(c.error) + " on the block from sample " + std::to_string(2 * NS_BLOCK_SAMPLES)),
            std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, c.report);
        EXPECT_EQ(list_dir(work_), inputs) << "an output or temporary file was left";
    }
}

// Both runs fail because of what their inputs contain, not because of the command line, and the
// old output must survive with its text unchanged.
TEST_F(Voxproc, AFailedRunLeavesAnExistingOutputAsItWas) {
    write_sound(file("mono8k.wav"), mono(test_signal(2000, 4u), 8000));
    write_sound(file("mono.wav"), mono(test_signal(2000, 3u)));
    write_sound(file("header_only.wav"), mono({}));
    const std::vector<std::string> failing_runs[] = {
        {"aec", "--ref", file("mono8k.wav"), file("mono.wav"), file("out.wav")},
        {"vc", "--effect", "robot", file("header_only.wav"), file("out.wav")},
    };
    for (const auto& args : failing_runs) {
        SCOPED_TRACE(args[0]);
        // Written anew for each run, so damage done by the first cannot hide or cause a failure of
        // the second.
        std::ofstream(file("out.wav")) << "earlier result\n";
        EXPECT_EQ(run(args).status, 1);
        EXPECT_EQ(read_text(file("out.wav")), "earlier result\n");
    }
}

// The bytes of a 16-bit PCM WAV file of `frames` frames of a tone whose header
// gives `rate` and `channels` as they are (whatever they are), with the data
// chunk `data_chunks` times.
std::string wav_bytes(uint32_t rate, uint16_t channels, size_t frames, int data_chunks = 1) {
    // WAV fields are little-endian, so the low byte goes first whatever the host: 16000 is 0x3E80
    // and is written as 80 3E 00 00.
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // With 0 channels in the header the sizes and the samples are still those of a mono file, so
    // the channel count is the only thing wrong with it.
    const uint16_t block_bytes = static_cast<uint16_t>(2 * std::max<uint16_t>(channels, 1));
    std::string data;
    const std::vector<int16_t> tone = test_signal(frames * std::max<uint16_t>(channels, 1), 41u);
    for (int16_t v : tone) data += u16(static_cast<uint16_t>(v));
    // The 16 is the length of the format fields and the 1 marks PCM. The byte rate is computed in
    // 32 unsigned bits and wraps for the largest rates: 4294967295 * 2 becomes 4294967294.
    std::string body = "WAVEfmt " + u32(16) + u16(1) + u16(channels) + u32(rate) + u32(rate * block_bytes) +
                       u16(block_bytes) + u16(16);
    for (int i = 0; i < data_chunks; ++i) body += "data" + u32(static_cast<uint32_t>(data.size())) + data;
    // The RIFF size leaves out its own 8 bytes. For 200 mono frames the body is 28 + 8 + 400 = 436
    // bytes and the file 444; a second data chunk adds 408.
    return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

// A rate voxproc cannot serve (below 1 kHz a run's time and memory followed
// 16000 / rate: a 1 Hz file of 16,000 frames took 535 MB and 3 minutes) or a
// header that gives none is refused by what is wrong, before any output.
TEST_F(Voxproc, InputsAtAnUnusableRateOrWithoutAUsableHeaderAreRefusedByName) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string says;  // after "voxproc: FILE: "
    };
    const std::string range = "; voxproc takes 1000 to 768000 Hz";
    const std::string unreadable = "not a readable sound file: its header gives ";
    // The rates lie just outside both ends of the range and around the limits of 32 bits. 2^31 - 1
    // is the largest that fits a signed integer and is reported as a rate out of range; from 2^31
    // on the header itself is called unreadable, though the number is still printed unsigned.
    const Case cases[] = {
        {"1 Hz", wav_bytes(1, 1, 20), "has a sample rate of 1 Hz" + range},
        {"999 Hz", wav_bytes(999, 1, 200), "has a sample rate of 999 Hz" + range},
        {"768001 Hz", wav_bytes(768001, 1, 2000), "has a sample rate of 768001 Hz" + range},
        {"2^31 - 1 Hz", wav_bytes(0x7FFFFFFFu, 1, 2000), "has a sample rate of 2147483647 Hz" + range},
        {"rate 0", wav_bytes(0, 1, 200), unreadable + "a sample rate of 0 Hz"},
        {"rate 2^31", wav_bytes(0x80000000u, 1, 200), unreadable + "a sample rate of 2147483648 Hz" + range},
        {"rate 2^32 - 1", wav_bytes(0xFFFFFFFFu, 1, 200), unreadable + "a sample rate of 4294967295 Hz" + range},
        {"no channels", wav_bytes(16000, 0, 200), unreadable + "0 channels"},
        {"two data chunks", wav_bytes(16000, 1, 200, 2),
         "not a readable sound file: has 2 data chunks; a WAV file has one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file("in.wav"), std::ios::binary) << c.bytes;
        // Each file goes through two commands, as the refusal must not depend on which one reads
        // the input.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"vc", "--effect", "none"}, std::vector<std::string>{"ns"}}) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {file("in.wav"), file("out.wav")});
            const RunResult r = run(args);
            EXPECT_EQ(r.status, 1) << r.err;
            // Compares the whole text, which also settles that there is exactly one line.
            EXPECT_EQ(r.err, "voxproc: " + file("in.wav") + ": " + c.says + "\n");
            EXPECT_EQ(list_dir(work_), std::set<std::string>{"in.wav"});
        }
    }
    // The ends of the range are taken, at their length.
    for (const int rate : {1000, 768000}) {
        SCOPED_TRACE(rate);
        const std::vector<int16_t> in = test_signal(3001, 42u);
        write_sound(file("in.wav"), mono(in, rate));
        run_ok({"vc", "--effect", "none", file("in.wav"), file("out.wav")});
        const Sound out = read_sound(file("out.wav"));
        EXPECT_EQ(out.rate, rate);
        EXPECT_EQ(out.samples.size(), in.size());
    }
}

// What a file name, a model or a library says is printed with its control
// characters escaped: a name may carry a sequence that retitles or clears the
// terminal. UTF-8 text is printed as it is.
TEST_F(Voxproc, ForeignTextIsPrintedWithItsControlCharactersEscaped) {
    // Holds a title sequence, a clear-screen sequence, a carriage return and DEL, then the control
    // character U+009B twice: as valid UTF-8 (C2 9B) and as a bare 9B byte, which is not valid
    // UTF-8.
    const std::string hostile = "x\x1b]0;owned\x07\x1b[2J\r\x7f\xc2\x9b\x9b.wav";
    // Each control byte becomes a backslash, an x and two lower-case hex digits, so the carriage
    // return shows as \x0d. Both bytes of C2 9B are escaped, not only the second.
    const std::string escaped = "x\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x7f\\xc2\\x9b\\x9b.wav";
    write_truncated_wav(file(hostile), 3000, 2000);
    // A model whose first tensor is renamed (the engine names an unknown one).
    std::vector<uint8_t> model = vox_test::synthetic_model_bytes(vox_test::ModelNetwork::ns, vox::Synthesis::full, 1);
    // The new name is 11 bytes long and is written over the old one in place, so it must not be
    // longer than the old one, or it would run into the bytes behind it.
    const std::string first_name = vox_test::kTensorNames[0], renamed = "x\x1b]0;t\x07\x1b[2J";
    const auto at = std::search(model.begin(), model.end(), first_name.begin(), first_name.end());
    ASSERT_NE(at, model.end());
    // Clears the whole old name first, so that its tail does not remain behind a shorter new one.
    // The model keeps its size.
    std::fill_n(at, first_name.size(), uint8_t{0});
    std::copy(renamed.begin(), renamed.end(), at);
    // The bytes have changed, so the checksum must be made to match again; otherwise the model
    // could be refused for that before its tensor names are looked at.
    vox_test::fix_crc(model);
    vox_test::write_file(file("renamed.vxm"), model);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string shown;  // in the line
    };
    // in.wav is not written in this test, so the two rows with status 2 must fail before opening
    // it. The tensor row looks for the engine's words, as its hostile text is another string; the
    // byte check below covers its escaping.
    const Case cases[] = {
        {"missing input", {"vc", "--effect", "none", file("missing " + hostile), file("out.wav")}, 1, escaped},
        {"unknown command", {hostile, file("in.wav"), file("out.wav")}, 2, escaped},
        {"unknown effect", {"vc", "--effect", hostile, file("in.wav"), file("out.wav")}, 2, escaped},
        {"the engine's text on a missing model",
         {"ns", "--model", file(hostile + ".vxm"), file(hostile), file("out.wav")},
         1,
         escaped},
        {"a model's tensor name",
         {"ns", "--model", file("renamed.vxm"), file(hostile), file("out.wav")},
         1,
         "unknown tensor"},
        {"a warning on a run that succeeds", {"vc", "--effect", "none", file(hostile), file("out.wav")}, 0, escaped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Leaves out the last byte, the newline that ends the line; writing i + 1 on the left
        // keeps an empty text from wrapping the unsigned size. The check also needs the working
        // directory's own path to be plain ASCII.
        for (size_t i = 0; i + 1 < r.err.size(); ++i) {
            const auto byte = static_cast<unsigned char>(r.err[i]);
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << "byte " << int(byte) << " at " << i << " of " << r.err;
        }
        // The row that succeeds leaves an output. For the others there is nothing to remove and
        // the failed unlink does no harm.
        unlink(file("out.wav").c_str());
    }
    // C3 A9 is a printable letter in UTF-8 and must come through unchanged, where C2 9B, equally
    // valid UTF-8, is escaped. The file does not exist; its error line is what carries the name.
    const RunResult r = run({"vc", "--effect", "none", file("caf\xc3\xa9.wav"), file("out.wav")});
    EXPECT_NE(r.err.find(file("caf\xc3\xa9.wav") + ": "), std::string::npos) << r.err;
}

// With standard output closed, "-" is refused before any block is processed
// (the failing engine would fail the first), and no file voxproc opens takes
// its place.
TEST_F(Voxproc, AClosedStandardOutputIsRefusedBeforeProcessing) {
    write_sound(file("in.wav"), mono(test_signal(3000, 43u)));
    // Stays set for both runs below. A newly opened file gets the lowest free descriptor, so with
    // 1 closed an input or work file could land there and "-" would then write into it.
    child_setup_ = [] { close(STDOUT_FILENO); };
    // The second engine value is the call that fails, here the first. Had any block been
    // processed, the error would name that block and the exact comparison below would fail.
    const RunResult r =
        run({"ns", "--engine", FAILING_ENGINE_PATH, "--engine-values", "0,1,0,0,0", file("in.wav"), "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "voxproc: standard output: is closed; nothing was processed\n");
    // A file output still works with standard output closed.
    const RunResult to_file = run({"vc", "--effect", "none", file("in.wav"), file("out.wav")});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    // All 3000 samples are in the file, so no part of the output was lost to the closed
    // descriptor.
    EXPECT_EQ(read_sound(file("out.wav")).samples.size(), 3000u);
}

}  // namespace
}  // namespace voxproc_test
