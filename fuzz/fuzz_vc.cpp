// Fuzzes the voice changer: arbitrary blocks and effect names (the real ones,
// near misses, empty, long, binary, NULL) in arbitrary sequences of block
// calls and vc_init calls, some in place.
//
// Every int16 is a valid output sample, so "the output block is fully
// written" is checked by running the same sequence on two fresh streams whose
// output buffers start with different patterns: they must agree bit for bit
// (which also proves the run deterministic). vc_init must return 0 every time.
// While no spectral voice has run yet, every block call with a name outside
// the table must return the input delayed by 384 samples to within one step.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio_vc.h"
#include "fuzz_support.h"

namespace {

constexpr int kMaxCalls = 24;

struct Call {
    bool init = false;
    bool null_name = false;
    bool in_place = false;
    std::string name;
    std::vector<int16_t> block;
};

// Names a host might pass by mistake: case changes, blanks, one letter off,
// prefixes, extensions, control and high bytes.
const char* const kNames[] = {
    "uncle",    "robot",           "joker",  "",      "none",    "Uncle", "ROBOT", "Joker",      "robot ",
    " robot",   "uncle\n",         "jokerr", "uncl",  "robo",    "joke",  "u",     "robotjoker", "uncle\x01",
    "\xff\xfe", "r\xc3\xb6\x62ot", "unc1e",  "j0ker", "robot\t",
};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];

std::string pick_name(FuzzedDataProvider& fdp) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1: return kNames[fdp.ConsumeIntegralInRange<int>(0, 2)];
        case 2: return kNames[fdp.ConsumeIntegralInRange<int>(0, kNameCount - 1)];
        case 3: {  // a real name with one byte changed, inserted or removed
            std::string s = kNames[fdp.ConsumeIntegralInRange<int>(0, 2)];
            const size_t at = fdp.ConsumeIntegralInRange<size_t>(0, s.size());
            const char c = static_cast<char>(fdp.ConsumeIntegralInRange<int>(1, 255));
            switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
                case 0:
                    if (at < s.size()) s[at] = c;
                    break;
                case 1: s.insert(at, 1, c); break;
                default:
                    if (at < s.size()) s.erase(at, 1);
                    break;
            }
            return s;
        }
        case 4: {  // long: a real name repeated, or a long run of one byte
            const size_t n = fdp.ConsumeIntegralInRange<size_t>(1, 5000);
            std::string s;
            if (fdp.ConsumeBool()) {
                while (s.size() < n) s += kNames[fdp.ConsumeIntegralInRange<int>(0, 2)];
            } else {
                s.assign(n, static_cast<char>(fdp.ConsumeIntegralInRange<int>(1, 255)));
            }
            return s;
        }
        default:  // raw bytes; an embedded NUL ends the name, as it would in C
            return fdp.ConsumeRandomLengthString(64);
    }
}

bool in_table(const Call& call) {
    if (call.null_name) return false;
    const char* name = call.name.c_str();
    return std::strcmp(name, "uncle") == 0 || std::strcmp(name, "robot") == 0 || std::strcmp(name, "joker") == 0;
}

// Runs the calls on a fresh stream and returns every output block, the
// output buffers filled with `pattern` before each call.
std::vector<int16_t> run(const std::vector<Call>& calls, uint16_t pattern) {
    const std::unique_ptr<vox::VoiceChanger> vc(new vox::VoiceChanger);
    std::vector<int16_t> outputs;
    std::vector<int16_t> in(vox_fuzz::kBlock), out(vox_fuzz::kBlock);
    for (const Call& call : calls) {
        if (call.init) {
            FUZZ_CHECK(vc->init() == 0);
            continue;
        }
        in = call.block;
        for (int16_t& s : out) s = static_cast<int16_t>(pattern);
        int16_t* dst = call.in_place ? in.data() : out.data();
        vc->process(in.data(), dst, call.null_name ? nullptr : call.name.c_str());
        outputs.insert(outputs.end(), dst, dst + vox_fuzz::kBlock);
    }
    return outputs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    std::vector<Call> calls;
    while (calls.size() < kMaxCalls && fdp.remaining_bytes() > 0) {
        Call call;
        const int kind = fdp.ConsumeIntegralInRange<int>(0, 15);
        if (kind == 0) {
            call.init = true;
        } else {
            call.null_name = kind == 1;
            call.in_place = kind == 2;
            if (!call.null_name) call.name = pick_name(fdp);
            call.block.resize(vox_fuzz::kBlock);
            vox_fuzz::make_block(fdp, call.block.data());
        }
        calls.push_back(std::move(call));
    }

    const std::vector<int16_t> first = run(calls, 0x5A5A);
    const std::vector<int16_t> second = run(calls, 0xA5A5);
    FUZZ_CHECK(first == second);

    // Pass-through while the spectra have only ever been reconstructed
    // ("uncle" leaves them alone): output sample i is span sample i.
    std::vector<int16_t> previous(vox_fuzz::kBlock, 0);
    size_t block_index = 0;
    for (const Call& call : calls) {
        if (call.init) continue;
        const std::string_view name = call.null_name ? std::string_view() : std::string_view(call.name.c_str());
        if (name == "robot" || name == "joker") break;
        if (!in_table(call)) {
            const int16_t* out = &first[block_index * vox_fuzz::kBlock];
            for (int i = 0; i < vox_fuzz::kBlock; ++i) {
                const int expected = i < vox::kDelaySamples ? previous[vox::kBlockSamples - vox::kDelaySamples + i]
                                                            : call.block[i - vox::kDelaySamples];
                FUZZ_CHECK(std::abs(out[i] - expected) <= 1);
            }
        }
        previous = call.block;
        ++block_index;
    }
    return 0;
}
