// voxproc demo, help and version.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "echo_canceller.h"
#include "noise_suppressor.h"
#include "voice_changer.h"
#include "voxproc_fixture.h"

namespace voxproc_test {
namespace {

// The directory listing and the printed summary are checked against one set of names, so a file
// that is written but not summarised, or the reverse, fails.
TEST_F(Voxproc, DemoWritesItsFiles) {
    const std::string dir = file("demo/new");
    const RunResult r = run({"demo", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::set<std::string> expected = {"voice.wav",   "vc_robot.wav", "vc_joker.wav",  "vc_uncle.wav",
                                            "vc_none.wav", "ns_noisy.wav", "ns_output.wav", "ns_designed.wav",
                                            "aec_far.wav", "aec_mic.wav",  "aec_output.wav"};
    EXPECT_EQ(list_dir(dir), expected);
    // Every summarised file must match this length; requiring it to be above zero keeps a set of
    // empty files from passing.
    const size_t length = read_sound(dir + "/voice.wav").samples.size();
    EXPECT_GT(length, 0u);
    std::istringstream lines(r.out);
    std::set<std::string> summarised;
    for (std::string line; std::getline(lines, line);) {
        // The name is what precedes the first space; a line without one is taken whole, since find
        // then gives npos.
        const std::string name = line.substr(0, line.find(' '));
        summarised.insert(name);
        EXPECT_NE(line.find("dBFS"), std::string::npos) << line;
        // An unexpected name is not opened here; the set comparison after the loop reports it.
        if (expected.count(name)) {
            EXPECT_EQ(read_sound(dir + "/" + name).samples.size(), length) << name;
        }
    }
    // Being sets, these compare without regard to the order of the lines or to repeats.
    EXPECT_EQ(summarised, expected);
}

TEST_F(Voxproc, HelpAndVersionGoToStandardOutput) {
    const std::vector<std::vector<std::string>> invocations = {
        {"--help"},       {"help"},     {"help", "vc"},    {"help", "ns"},     {"help", "aec"}, {"help", "demo"},
        {"vc", "--help"}, {"ns", "-h"}, {"aec", "--help"}, {"demo", "--help"}, {"--version"}};
    for (const auto& args : invocations) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // The loop only asks for some output; the version line must match exactly, newline included.
    EXPECT_EQ(run({"--version"}).out, std::string("voxproc ") + VOXPROC_VERSION + "\n");
}

}  // namespace
}  // namespace voxproc_test
