// What voxproc reads and writes: channels, sample formats and output types,
// a truncated input, clipped output samples.
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include "voxproc_fixture.h"

namespace voxproc_test {
namespace {

// The two channels carry different signals, so the output can be matched to one of them.
// "--channel 2" has to give the right channel, which means channels are counted from 1.
TEST_F(Voxproc, ChannelPicksOneChannelOfAStereoFile) {
    const std::vector<int16_t> left = test_signal(3000, 1u), right = test_signal(3000, 2u);
    Sound stereo;
    stereo.channels = 2;
    // Samples are interleaved by frame: frame i sits at 2i (left) and 2i + 1 (right), so 3000
    // frames make 6000 samples.
    for (size_t i = 0; i < left.size(); ++i) {
        stereo.samples.push_back(left[i]);
        stereo.samples.push_back(right[i]);
    }
    write_sound(file("stereo.wav"), stereo);
    run_ok({"vc", "--effect", "none", "--channel", "2", file("stereo.wav"), file("out.wav")});
    const Sound out = read_sound(file("out.wav"));
    EXPECT_EQ(out.channels, 1);
    // One sample per frame is expected, 3000 and not 6000. The assertion stops the test before
    // signals of unequal length are compared.
    ASSERT_EQ(out.samples.size(), right.size());
    EXPECT_LE(max_difference(out.samples, right), 1);
}

TEST_F(Voxproc, OtherFormatsAreConvertedAndTheRateKeptAtTheNativeRate) {
    // A float file at 8 kHz: full scale is 1.0, taken as 32768.
    const std::vector<float> values = {0.5f, -0.5f, 0.25f, -1.0f, 0.999969482421875f, 0.0f};
    // Six values repeated 400 times give 2400 samples, 0.3 seconds at 8 kHz.
    std::vector<float> in;
    for (int repeat = 0; repeat < 400; ++repeat) in.insert(in.end(), values.begin(), values.end());
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // The file is written with libsndfile directly because Sound holds 16-bit samples and could
    // not carry float values.
    SNDFILE* f = sf_open(file("float.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // This call counts frames, not samples; with one channel the two numbers are equal.
    sf_writef_float(f, in.data(), static_cast<sf_count_t>(in.size()));
    // Closing completes the file on disk, so it has to come before voxproc reads it.
    sf_close(f);

    run_ok({"vc", "--effect", "none", "--rate", "native", file("float.wav"), file("out.wav")});
    const Sound wav = read_sound(file("out.wav"));
    EXPECT_EQ(wav.rate, 8000);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(wav.samples.size(), in.size());
    std::vector<int16_t> expected;
    // The inputs are exact multiples of 1/32768: 0.5 becomes 16384, -1.0 becomes -32768 and
    // 0.999969482421875 becomes 32767. The upper bound matters for a value of 1.0, which would
    // give 32768 and not fit in int16_t.
    for (float v : in) expected.push_back(static_cast<int16_t>(std::lround(std::min(v * 32768.0, 32767.0))));
    EXPECT_LE(max_difference(wav.samples, expected), 1);

    // The output's type follows its extension.
    run_ok({"vc", "--effect", "none", "--rate", "native", file("float.wav"), file("out.flac")});
    const Sound flac = read_sound(file("out.flac"));
    EXPECT_EQ(flac.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // FLAC is lossless, so both runs must agree sample for sample, with no tolerance.
    EXPECT_EQ(flac.samples, wav.samples);
}

// Format and rate are compared here but not samples, since several of the types are lossy.
TEST_F(Voxproc, OutputTypeFollowsTheExtension) {
    write_sound(file("in.wav"), mono(test_signal(5000, 8u)));
    struct Case {
        const char* name;
        int format;
    };
    // "out.AIFF" shows that the case of the extension does not matter, and a name without an
    // extension falls back to WAV.
    const Case cases[] = {
        {"out.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"out.AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"out.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"out.oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"out.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        {"no_extension", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"dir.flac/out", SF_FORMAT_WAV | SF_FORMAT_PCM_16},  // the directory's dot is no extension
    };
    // The directory has to exist beforehand, or the "dir.flac/out" case would fail for want of a
    // folder instead of testing the name.
    ASSERT_EQ(mkdir(file("dir.flac").c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds of libsndfile differ in the encoders they include. Where one is absent, the run
        // must end with status 2, and the case still counts as tested.
        if (!libsndfile_writes(c.format, file("probe"))) {
            EXPECT_EQ(run({"vc", "--effect", "none", file("in.wav"), file(c.name)}).status, 2);
            continue;
        }
        run_ok({"vc", "--effect", "none", file("in.wav"), file(c.name)});
        const Sound out = read_sound(file(c.name));
        EXPECT_EQ(out.format, c.format);
        EXPECT_EQ(out.rate, 16000);
    }
}

TEST_F(Voxproc, ATruncatedInputIsProcessedAsFarAsItGoesWithAWarning) {
    // The file announces 10000 samples but holds 6000. Both numbers must turn up in the warning,
    // and the output must have the 6000 that were there.
    write_truncated_wav(file("cut.wav"), 10000, 6000);
    const RunResult r = run({"vc", "--effect", "none", file("cut.wav"), file("out.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Counting newlines shows that the warning is a single line and that nothing else is reported.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("warning: truncated"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("10000"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("6000"), std::string::npos) << r.err;
    const std::vector<int16_t> out = read_sound(file("out.wav")).samples;
    ASSERT_EQ(out.size(), 6000u);
    const std::vector<int16_t> in = test_signal(10000, 9u);
    EXPECT_LE(max_difference(out, in), 1);
}

TEST_F(Voxproc, ClippedSamplesAreCounted) {
    // A loud square wave below full scale: "robot" moves its energy and
    // exceeds 16 bits.
    std::vector<int16_t> in(16000);
    // The sign changes every 40 samples, starting at -30000, so a period is 80 samples, or 200 Hz
    // at 16 kHz.
    for (size_t n = 0; n < in.size(); ++n) in[n] = (n / 40) % 2 ? 30000 : -30000;
    write_sound(file("loud.wav"), mono(in));
    const RunResult r = run({"vc", "--effect", "robot", file("loud.wav"), file("out.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<int16_t> out = read_sound(file("out.wav")).samples;
    // Both ends are counted, and -32768 would be as well, to match the +-32767 that the message
    // calls full scale.
    const size_t clipped =
        static_cast<size_t>(std::count_if(out.begin(), out.end(), [](int16_t v) { return v >= 32767 || v <= -32767; }));
    // Without a clipped sample there would be nothing for the message to count, so the input must
    // really drive the effect over the limit.
    ASSERT_GT(clipped, 0u);
    // The whole error text is compared, so the count must equal the one found in the output file
    // and no other line may appear.
    EXPECT_EQ(r.err, "voxproc: " + file("out.wav") + ": warning: " + std::to_string(clipped) +
                         " of 16000 samples at "
                         "full scale (+-32767), clipped\n");

    // From a 48 kHz file they are counted in the 16 kHz stream, where the
    // library clamps them, and the warning says so.
    std::vector<int16_t> in_48k(48000);
    // 120 samples at 48 kHz last as long as 40 at 16 kHz, so this is the same 200 Hz wave. One
    // second of it is 16000 samples in the library's stream, the total named in the message.
    for (size_t n = 0; n < in_48k.size(); ++n) in_48k[n] = (n / 120) % 2 ? 30000 : -30000;
    write_sound(file("loud48k.wav"), mono(in_48k, 48000));
    const RunResult r_48k = run({"vc", "--effect", "robot", file("loud48k.wav"), file("out48k.wav")});
    EXPECT_EQ(r_48k.status, 0) << r_48k.err;
    // The count belongs to the 16 kHz stream and cannot be recomputed from the 48 kHz output. It
    // is therefore cut out from between the fixed parts of the message and just checked to be
    // above zero.
    const std::string prefix = "voxproc: " + file("out48k.wav") + ": warning: ";
    const std::string suffix = " of 16000 samples at 16000 Hz (the library's rate) at full scale (+-32767), clipped\n";
    // rfind with position 0 looks at the very start, so a result of 0 means that the text begins
    // with the prefix.
    ASSERT_EQ(r_48k.err.rfind(prefix, 0), 0u) << r_48k.err;
    // The text must be longer than both parts together. Otherwise the unsigned subtractions below
    // could wrap around, or the count would be empty and std::stoul would throw.
    ASSERT_GT(r_48k.err.size(), prefix.size() + suffix.size()) << r_48k.err;
    EXPECT_EQ(r_48k.err.substr(r_48k.err.size() - suffix.size()), suffix) << r_48k.err;
    const std::string count = r_48k.err.substr(prefix.size(), r_48k.err.size() - prefix.size() - suffix.size());
    EXPECT_GT(std::stoul(count), 0u) << r_48k.err;
}

}  // namespace
}  // namespace voxproc_test
