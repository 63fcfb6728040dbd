// voxproc aec's reference delay (--ref-delay, --max-ref-delay): found, given,
// a silent reference, and values out of range.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "voxproc_fixture.h"

namespace voxproc_test {
namespace {

// A far end of noise bursts and, in the microphone, its echo `delay` samples
// later through two paths, over a little near-end noise.
struct DelayedEcho {
    std::vector<int16_t> far, mic;
};
DelayedEcho delayed_echo(size_t length, size_t delay) {
    DelayedEcho scene{std::vector<int16_t>(length), std::vector<int16_t>(length)};
    uint32_t state = 5u;
    auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    };
    std::vector<double> far(length);
    for (size_t n = 0; n < length; ++n) far[n] = (n / 4000) % 4 == 3 ? 0.0 : 6000.0 * uniform();
    for (size_t n = 0; n < length; ++n) {
        double echo = 0.0;
        if (n >= delay) echo += 0.5 * far[n - delay];
        if (n >= delay + 200) echo += 0.2 * far[n - delay - 200];
        scene.far[n] = static_cast<int16_t>(std::lround(far[n]));
        scene.mic[n] = static_cast<int16_t>(std::lround(echo + 30.0 * uniform()));
    }
    return scene;
}

// The lines voxproc wrote on stderr that contain `text`.
std::vector<std::string> lines_with(const std::string& err, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

// An echo past the default maximum (a loudspeaker delayed by 500 ms behind a
// direct path of 10 ms) is found too: the reference gets the maximum, and
// the line says where the echo is.
TEST_F(Voxproc, RefDelayAutoFindsTheEchoDelayAndSaysSoOnce) {
    struct Case {
        double echo_ms, in_use_ms;
        const char* past;  // what the line adds, or nullptr
    };
    for (const Case& c :
         {Case{150.0, 150.0, nullptr}, Case{510.0, 500.0, "; the echo at 510.0 ms, past the maximum"}}) {
        SCOPED_TRACE(c.echo_ms);
        const DelayedEcho scene = delayed_echo(4 * 16000, static_cast<size_t>(c.echo_ms * 16));
        write_sound(file("far.wav"), mono(scene.far));
        write_sound(file("mic.wav"), mono(scene.mic));
        for (const std::vector<std::string>& option : {std::vector<std::string>{}, {"--ref-delay", "auto"}}) {
            std::vector<std::string> args = {"aec", "--ref", file("far.wav")};
            args.insert(args.end(), option.begin(), option.end());
            args.insert(args.end(), {file("mic.wav"), file("out.wav")});
            const RunResult r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<std::string> lines = lines_with(r.err, "reference delay");
            ASSERT_EQ(lines.size(), 1u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            const size_t at = lines[0].find("estimated at ");
            ASSERT_NE(at, std::string::npos) << lines[0];
            EXPECT_NEAR(std::stod(lines[0].substr(at + 13)), c.in_use_ms, 1.0) << lines[0];
            EXPECT_EQ(lines[0].find("past the maximum") != std::string::npos, c.past != nullptr) << lines[0];
            if (c.past != nullptr) {
                EXPECT_NE(lines[0].find(c.past), std::string::npos) << lines[0];
            }
        }
    }
}

// A fixed delay equal to the echo's gives, bit for bit, what the library gives
// with the reference shifted by that delay in the file; a larger maximum
// changes nothing of it.
TEST_F(Voxproc, RefDelayGivenIsTheLibraryOnAPreAlignedReference) {
    const size_t delay = 150 * 16;
    const DelayedEcho scene = delayed_echo(3 * 16000, delay);
    std::vector<int16_t> aligned(scene.far.size(), 0);
    std::copy(scene.far.begin(), scene.far.end() - static_cast<long>(delay),
              aligned.begin() + static_cast<long>(delay));
    write_sound(file("far.wav"), mono(scene.far));
    write_sound(file("aligned.wav"), mono(aligned));
    write_sound(file("mic.wav"), mono(scene.mic));
    const RunResult pre =
        run({"aec", "--ref", file("aligned.wav"), "--ref-delay", "0", file("mic.wav"), file("pre.wav")});
    ASSERT_EQ(pre.status, 0) << pre.err;
    for (const std::vector<std::string>& option :
         {std::vector<std::string>{"--ref-delay", "150"}, {"--ref-delay=150.0", "--max-ref-delay", "1200"}}) {
        std::vector<std::string> args = {"aec", "--ref", file("far.wav")};
        args.insert(args.end(), option.begin(), option.end());
        args.insert(args.end(), {file("mic.wav"), file("out.wav")});
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_with(r.err, "reference delay 150.0 ms as given").size(), 1u) << r.err;
        EXPECT_EQ(read_sound(file("out.wav")).samples, read_sound(file("pre.wav")).samples);
    }
    // The same echo without the shift: the library cannot cancel it.
    run({"aec", "--ref", file("far.wav"), "--ref-delay", "0", file("mic.wav"), file("late.wav")});
    EXPECT_NE(read_sound(file("late.wav")).samples, read_sound(file("pre.wav")).samples);
}

TEST_F(Voxproc, RefDelaySilentReferenceLeavesTheLibrarysOutputAndSaysSoOnce) {
    write_sound(file("silent.wav"), mono(std::vector<int16_t>(20000, 0)));
    write_sound(file("mic.wav"), mono(test_signal(20000, 41u)));
    const RunResult fixed =
        run({"aec", "--ref", file("silent.wav"), "--ref-delay", "0", file("mic.wav"), file("fixed.wav")});
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    const RunResult r = run({"aec", "--ref", file("silent.wav"), file("mic.wav"), file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_with(r.err, "silent throughout").size(), 1u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(read_sound(file("out.wav")).samples, read_sound(file("fixed.wav")).samples);
}

TEST_F(Voxproc, RefDelayOutOfRangeIsACommandLineError) {
    write_sound(file("mono.wav"), mono(test_signal(3000, 3u)));
    struct BadDelay {
        std::vector<std::string> options;
        const char* says;
    };
    const BadDelay cases[] = {
        {{"--ref-delay", "-5"}, "is negative"},
        {{"--ref-delay", "501"}, "more than the maximum of 500 ms"},
        {{"--ref-delay", "900", "--max-ref-delay", "800"}, "more than the maximum of 800 ms"},
        {{"--ref-delay", "soon"}, "is not a number of milliseconds"},
        {{"--ref-delay", "1e3"}, "is not a number of milliseconds"},
        {{"--max-ref-delay", "2001"}, "is not between 0 and 2000 ms"},
        {{"--max-ref-delay", "0"}, "is not between 0 and 2000 ms"},
    };
    for (const BadDelay& c : cases) {
        std::vector<std::string> args = {"aec", "--ref", file("mono.wav")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {file("mono.wav"), file("out.wav")});
        SCOPED_TRACE(c.options[1]);
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(access(file("out.wav").c_str(), F_OK), -1);
    }
}

}  // namespace
}  // namespace voxproc_test
