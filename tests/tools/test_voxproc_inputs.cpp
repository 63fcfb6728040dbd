// Where voxproc's inputs come from: standard input (a pipe, whole formats
// and raw PCM).
#include <sndfile.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include "voxproc_fixture.h"

namespace voxproc_test {
namespace {

// Comparing whole files covers the header as well as the samples, so two runs match only if rate,
// format and length agree too.
std::string bytes_of(const std::string& path) { return read_text(path); }

// A false result means that stat failed, for whatever reason; a directory counts as existing too.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Adds pipes and redirections to the fixture. run() takes a list of arguments, which cannot
// express them, so these tests hand a command line to the shell.
class VoxprocInputs : public Voxproc {
protected:
    // `command_line` run by the shell in the working directory, where
    // `voxproc` names the program.
    RunResult shell(const std::string& command_line) const {
        // The second argument of run() replaces the program with the shell. Changing directory
        // first lets a command use bare names for what the test calls file(name). In a pipeline
        // the status is that of the last command, so voxproc has to stand last for its status to
        // be seen.
        return run({"-c", "cd " + work_ + " && voxproc=" + VOXPROC_PATH + " && " + command_line}, "/bin/sh");
    }
};

// The same encoded file is read once by name and once through a pipe. Any loss from Ogg coding is
// then in both inputs, and the outputs can be compared byte for byte.
TEST_F(VoxprocInputs, StandardInputGivesWhatTheFileGives) {
    // WAV can be read as it comes; FLAC and Ogg seek in their file.
    const struct {
        const char* name;
        int format;
    } types[] = {
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    };
    for (const auto& type : types) {
        SCOPED_TRACE(type.name);
        Sound sound = mono(test_signal(7000, 3u), 48000);
        sound.format = type.format;
        write_sound(file(type.name), sound);
        run_ok({"ns", file(type.name), file("from_file.wav")});
        const RunResult piped = shell(std::string("cat ") + type.name + " | $voxproc ns - from_pipe.wav");
        ASSERT_EQ(piped.status, 0) << piped.err;
        // Success is not enough: reading from a pipe must not cause a warning either.
        EXPECT_EQ(piped.err, "");
        EXPECT_EQ(bytes_of(file("from_pipe.wav")), bytes_of(file("from_file.wav")));
    }
}

// The same samples are given once with a WAV header and once bare. Equal outputs show that "--raw
// 44100" supplies the rate that the header would have stated.
TEST_F(VoxprocInputs, RawPcmOnStandardInputIsTakenAtTheGivenRate) {
    const std::vector<int16_t> samples = test_signal(5000, 4u);
    write_sound(file("in.wav"), mono(samples, 44100));
    // Headerless little-endian 16-bit samples.
    std::string raw;
    for (int16_t s : samples) {
        // The low byte goes first: 258 (0x0102) is stored as 02 01, and -2 (0xfffe) as fe ff.
        // Splitting by mask and shift gives this order whatever the host's own byte order.
        raw.push_back(static_cast<char>(s & 0xff));
        raw.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    FILE* f = std::fopen(file("in.raw").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(raw.data(), 1, raw.size(), f);
    std::fclose(f);
    run_ok({"vc", "--effect", "robot", file("in.wav"), file("from_wav.wav")});
    const RunResult piped = shell("$voxproc vc --effect robot --raw 44100 - from_raw.wav < in.raw");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(bytes_of(file("from_raw.wav")), bytes_of(file("from_wav.wav")));
}

// Standard output has no name to take a type from; equal bytes show that it gets the same WAV as a
// named .wav file. Any message mixed into standard output would break the match.
TEST_F(VoxprocInputs, StandardInputToStandardOutput) {
    write_sound(file("in.wav"), mono(test_signal(6000, 5u)));
    run_ok({"ns", file("in.wav"), file("from_file.wav")});
    const RunResult piped = shell("cat in.wav | $voxproc ns - - > piped.wav");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(bytes_of(file("piped.wav")), bytes_of(file("from_file.wav")));
}

TEST_F(VoxprocInputs, StandardInputBeyondItsBoundIsRefused) {
    // One byte more than voxproc holds of a pipe (512 MiB).
    const RunResult r = shell("head -c 536870913 /dev/zero | $voxproc ns --raw 16000 - out.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("standard input: holds more than 512 MiB"), std::string::npos) << r.err;
    // The refusal must not leave an output file behind.
    EXPECT_FALSE(exists(file("out.wav")));
}

// Both the reference and the microphone are "-", but one stream cannot supply two inputs. The
// status is 2, as for other arguments that cannot be carried out, where an input refused for its
// content gives 1.
TEST_F(VoxprocInputs, StandardInputIsOneInputOnly) {
    write_sound(file("in.wav"), mono(test_signal(2000, 6u)));
    const RunResult r = shell("$voxproc aec --ref - - out.wav < in.wav");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("standard input"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace voxproc_test

namespace voxproc_test {
namespace {

// Joins equally long channels into frames: {1, 2} and {3, 4} become 1, 3, 2, 4. The first channel
// sets the length, so at least one channel is required and no other may be shorter.
Sound interleave(const std::vector<std::vector<int16_t>>& channels, int rate) {
    Sound sound;
    sound.rate = rate;
    sound.channels = static_cast<int>(channels.size());
    for (size_t i = 0; i < channels[0].size(); ++i) {
        for (const auto& channel : channels) sound.samples.push_back(channel[i]);
    }
    return sound;
}

// Undoes interleave() for one channel, counted from 0, unlike the program's "--channel". Channel 1
// of 3 takes samples 1, 4, 7 and so on. The step is the channel count, which must be above zero
// for the loop to advance.
std::vector<int16_t> channel_of(const Sound& sound, int channel) {
    std::vector<int16_t> samples;
    for (size_t i = static_cast<size_t>(channel); i < sound.samples.size(); i += static_cast<size_t>(sound.channels)) {
        samples.push_back(sound.samples[i]);
    }
    return samples;
}

// Each channel of a multichannel file comes out as the mono run of that
// channel: a stream, an instance and an engine of its own.
TEST_F(VoxprocInputs, EachChannelIsProcessedAsItsMonoFile) {
    const int rate = 48000;
    // All six signals differ, so a swapped channel or reference would not go unnoticed.
    const std::vector<std::vector<int16_t>> mics = {test_signal(9000, 11u), test_signal(9000, 12u),
                                                    test_signal(9000, 13u)};
    const std::vector<std::vector<int16_t>> refs = {test_signal(9000, 21u), test_signal(9000, 22u),
                                                    test_signal(9000, 23u)};
    write_sound(file("in.wav"), interleave(mics, rate));
    write_sound(file("ref3.wav"), interleave(refs, rate));
    // The mono reference repeats the first channel of ref3.wav. In its case every microphone
    // channel is paired with this one signal.
    write_sound(file("ref1.wav"), mono(refs[0], rate));
    for (size_t c = 0; c < mics.size(); ++c) {
        write_sound(file("mic" + std::to_string(c) + ".wav"), mono(mics[c], rate));
        write_sound(file("ref" + std::to_string(c) + "_only.wav"), mono(refs[c], rate));
    }
    struct Case {
        const char* name;
        std::vector<std::string> options;
        // The reference each channel's mono run takes ("" for none; "*": its own).
        std::string mono_reference;
    };
    const Case cases[] = {
        {"vc", {"vc", "--effect", "uncle"}, ""},
        {"ns full", {"ns"}, ""},
        {"ns designed", {"ns", "--synthesis", "designed"}, ""},
        {"aec, a mono reference", {"aec", "--ref", file("ref1.wav")}, file("ref1.wav")},
        {"aec, a reference per channel", {"aec", "--ref", file("ref3.wav")}, "*"},
    };
    // Every case makes one three-channel run and then three mono runs, and compares them channel
    // by channel.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> args = test.options;
        args.push_back(file("in.wav"));
        args.push_back(file("out.wav"));
        run_ok(args);
        const Sound out = read_sound(file("out.wav"));
        ASSERT_EQ(out.channels, 3);
        EXPECT_EQ(out.rate, rate);
        for (size_t c = 0; c < mics.size(); ++c) {
            std::vector<std::string> mono_args = test.options;
            // Index 2 is the file name after "aec" and "--ref", so the options must keep that
            // order. For "*" the three-channel reference gives way to the channel's own; the other
            // cases already name the right files in their options.
            if (test.mono_reference == "*") mono_args[2] = file("ref" + std::to_string(c) + "_only.wav");
            mono_args.push_back(file("mic" + std::to_string(c) + ".wav"));
            mono_args.push_back(file("mono.wav"));
            run_ok(mono_args);
            // The comparison is exact: sharing a run with other channels must not change even one
            // sample.
            EXPECT_EQ(channel_of(out, static_cast<int>(c)), read_sound(file("mono.wav")).samples) << "channel " << c;
        }
    }
}

// Three microphone channels meet a reference of two. Rates and lengths agree, so the channel count
// is the one thing left to object to.
TEST_F(VoxprocInputs, AReferenceOfAnotherChannelCountIsRefused) {
    const std::vector<int16_t> a = test_signal(3000, 1u), b = test_signal(3000, 2u);
    write_sound(file("mic.wav"), interleave({a, b, a}, 16000));
    write_sound(file("ref.wav"), interleave({b, a}, 16000));
    const RunResult r = run({"aec", "--ref", file("ref.wav"), file("mic.wav"), file("out.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a reference is mono or has the microphone's channels"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace voxproc_test

namespace voxproc_test {
namespace {

// Several inputs into one folder, by several jobs.
class VoxprocBatch : public VoxprocInputs {
protected:
    // The base fixture is set up first because the lines after it already work with its files. If
    // a folder cannot be made, the assertion fails during set-up and GoogleTest skips the test
    // body.
    void SetUp() override {
        VoxprocInputs::SetUp();
        for (const char* dir : {"jobs1", "jobs4", "out"}) ASSERT_EQ(mkdir(file(dir).c_str(), 0700), 0);
        // Mono and stereo, at 16 and 44.1 kHz, of several lengths.
        write_sound(file("a.wav"), mono(test_signal(7000, 31u)));
        write_sound(file("b.wav"), mono(test_signal(12000, 32u), 44100));
        write_sound(file("c.wav"), interleave({test_signal(5000, 33u), test_signal(5000, 34u)}, 16000));
        write_sound(file("d.wav"), mono(test_signal(3000, 35u)));
        write_sound(file("e.wav"), mono(test_signal(9000, 36u), 44100));
        write_sound(file("ref.wav"), mono(test_signal(12000, 37u)));
        write_sound(file("ref44.wav"), mono(test_signal(12000, 38u), 44100));
    }
    // The inputs of the full batch run. The reference files are left out, so the summary there
    // speaks of 5 files.
    std::vector<std::string> names_ = {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"};
};

// Neither sharing a process with other files nor running beside them may alter an output. Every
// batch result is compared byte for byte with a run of that file alone.
TEST_F(VoxprocBatch, GivesTheSingleRunsWithOneJobOrFour) {
    const std::vector<std::vector<std::string>> commands = {
        {"vc", "--effect", "joker"}, {"ns"}, {"ns", "--synthesis", "designed"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
        for (const char* jobs : {"1", "4"}) {
            std::vector<std::string> args = command;
            // Both folders are reused by all three commands. From the second command on the
            // outputs already exist, and without "--overwrite" they would be refused.
            for (const std::string& option : {std::string("--overwrite"), std::string("--jobs"), std::string(jobs),
                                              std::string("--out-dir"), file(std::string("jobs") + jobs)}) {
                args.push_back(option);
            }
            for (const std::string& name : names_) args.push_back(file(name));
            const RunResult r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            // The summary must be all that is reported, also when four jobs run at once.
            EXPECT_EQ(r.err, "voxproc: 5 of 5 files written\n");
        }
        for (const std::string& name : names_) {
            std::vector<std::string> single = command;
            single.push_back(file(name));
            single.push_back(file("single.wav"));
            run_ok(single);
            EXPECT_EQ(bytes_of(file("jobs1/" + name)), bytes_of(file("single.wav"))) << name;
            EXPECT_EQ(bytes_of(file("jobs4/" + name)), bytes_of(file("single.wav"))) << name;
        }
    }
    // The echo canceller with one reference for every microphone.
    const RunResult r = run({"aec", "--ref", file("ref.wav"), "--jobs", "4", "--out-dir", file("out"), file("a.wav"),
                             file("c.wav"), file("d.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The inputs a, c and d are the 16 kHz ones, like ref.wav. As c.wav is stereo, the mono
    // reference has to serve both of its channels as well. This batch writes to a folder still
    // empty, so it needs no "--overwrite".
    for (const char* name : {"a.wav", "c.wav", "d.wav"}) {
        run_ok({"aec", "--ref", file("ref.wav"), file(name), file("single.wav")});
        EXPECT_EQ(bytes_of(file(std::string("out/") + name)), bytes_of(file("single.wav"))) << name;
    }
}

// The unreadable file stands between two good ones and a single job takes them all, so d.wav is
// written only if the work goes on after the failure. The status is still 1.
TEST_F(VoxprocBatch, ABadFileIsNamedAndTheOthersAreWritten) {
    FILE* f = std::fopen(file("bad.wav").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a sound file\n", f);
    std::fclose(f);
    const RunResult r =
        run({"ns", "--jobs", "1", "--out-dir", file("out"), file("a.wav"), file("bad.wav"), file("d.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("voxproc: " + file("bad.wav") + ": not a readable sound file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("voxproc: 2 of 3 files written, 1 failed\n"), std::string::npos) << r.err;
    // The listing must match exactly, so not even an empty or partial bad.wav may remain in the
    // folder.
    EXPECT_EQ(list_dir(file("out")), (std::set<std::string>{"a.wav", "d.wav"}));
    for (const char* name : {"a.wav", "d.wav"}) {
        run_ok({"ns", file(name), file("single.wav")});
        EXPECT_EQ(bytes_of(file(std::string("out/") + name)), bytes_of(file("single.wav"))) << name;
    }
}

TEST_F(VoxprocBatch, AnExistingOutputIsKeptUnlessOverwriteIsGiven) {
    // The existing file is 100 samples long and unrelated to d.wav, which has 3000, so a
    // replacement cannot be mistaken for the old content.
    write_sound(file("out/d.wav"), mono(test_signal(100, 1u)));
    const std::string before = bytes_of(file("out/d.wav"));
    const RunResult refused = run({"ns", "--out-dir", file("out"), file("a.wav"), file("d.wav")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(file("out/d.wav") + ": exists; --overwrite replaces it"), std::string::npos)
        << refused.err;
    EXPECT_EQ(bytes_of(file("out/d.wav")), before);
    // The refusal concerns one file; a.wav, whose output did not exist yet, is still written.
    EXPECT_TRUE(exists(file("out/a.wav")));

    // By now out/a.wav exists as well, from the first run, so "--overwrite" has to cover both
    // outputs.
    const RunResult replaced = run({"ns", "--overwrite", "--out-dir", file("out"), file("a.wav"), file("d.wav")});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    run_ok({"ns", file("d.wav"), file("single.wav")});
    EXPECT_EQ(bytes_of(file("out/d.wav")), bytes_of(file("single.wav")));
}

// An output in the folder takes the file name of its input without the directory, so a.wav and
// other/a.wav would both become out/a.wav.
TEST_F(VoxprocBatch, InputsThatWouldShareAnOutputAreRefused) {
    ASSERT_EQ(mkdir(file("other").c_str(), 0700), 0);
    write_sound(file("other/a.wav"), mono(test_signal(1000, 2u)));
    const RunResult r = run({"ns", "--out-dir", file("out"), file("a.wav"), file("other/a.wav")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("would both be written to"), std::string::npos) << r.err;
    // The clash must be found before any work starts: the folder stays empty, without even the
    // first input's output.
    EXPECT_EQ(list_dir(file("out")), std::set<std::string>{});
}

}  // namespace
}  // namespace voxproc_test
