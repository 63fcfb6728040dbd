/*
 * Plays a seeded, numbered sequence of blocks into a library, through its designed entry points or
 * an instance, and hashes what comes out. The block number alone picks the effect, the tensor
 * variant and the mix, so both kinds of stream get the same calls. Each stream has its own engine
 * but only refers to the LoadedLibraries, which must outlive it. The Player holds the signal
 * position and the hash, the stream the library's state, so a replay has to rewind both.
 */
#include "instance_drivers.h"

#include <cstring>

namespace vox_rel {

namespace {

constexpr int kLargestOutput = 6168;  // the echo canceller's three masks

// The plan of block `block`: every voice (and the pass-through) in turn, the
// noise suppressor's float tensors every fourth block, its mix moving
// between 60 and 100.
const char* effect_of(int block) {
    // Blocks 0 to 4 get robot, 5 to 9 uncle, 10 to 14 joker, 15 to 19 none, 20 to 24 uncle again;
    // block 25 starts over.
    static const char* const kEffects[] = {"robot", "uncle", "joker", "none", "uncle"};
    return kEffects[(block / 5) % 5];
}
bool float_tensors_of(int block) { return block % 4 == 3; }
// Blocks 0, 1 and 2 give 60, 80 and 100. This period of 3 and the float variant's 4 share no
// factor, so any 12 blocks in a row meet every pairing; block 11 is a float call at 100.
unsigned mix_of(int block) { return 60u + static_cast<unsigned>(block % 3) * 20u; }

int input_count(Library library) { return library == Library::echo_canceller ? 4 : 3; }

class DesignedStream : public Stream {
public:
    DesignedStream(Library library, const LoadedLibraries& libs) : library_(library), libs_(libs), engine_(library) {
        if (library_ == Library::voice_changer) opened_ = libs_.vc.init() == 0;
        if (library_ == Library::noise_suppressor) opened_ = libs_.ns.open(engine_.engine(), 1, 2, 3, 4, 5) == 0;
        if (library_ == Library::echo_canceller) opened_ = libs_.aec.open(engine_.engine(), 1, 2, 3, 4, 5) == 0;
    }
    // The body runs before the members are destroyed, so the library closes its stream while
    // engine_ still exists.
    ~DesignedStream() override {
        if (library_ == Library::noise_suppressor && opened_) libs_.ns.close();
        if (library_ == Library::echo_canceller && opened_) libs_.aec.close();
    }
    bool process(int block, const int16_t* in, const int16_t* ref, int16_t* out) override {
        if (!opened_) return false;
        switch (library_) {
            case Library::voice_changer: return libs_.vc.process(in, out, effect_of(block)) == 0;
            case Library::noise_suppressor:
                return (float_tensors_of(block) ? libs_.ns.process_float32 : libs_.ns.process)(in, out,
                                                                                               mix_of(block)) == 0;
            case Library::echo_canceller: return libs_.aec.process(in, ref, out) == 0;
        }
        return false;
    }

private:
    Library library_;
    const LoadedLibraries& libs_;
    ReactiveEngine engine_;
    bool opened_ = false;
};

}  // namespace

const char* library_name(Library library) {
    switch (library) {
        case Library::voice_changer: return "voice_changer";
        case Library::noise_suppressor: return "noise_suppressor";
        case Library::echo_canceller: return "echo_canceller";
    }
    return "?";
}

int stream_blocks(Library library) { return library == Library::voice_changer ? 60 : 260; }

LoadedLibraries load_libraries(const char* vc_path, const char* ns_path, const char* aec_path) {
    return LoadedLibraries{load_voice_changer(vc_path), load_noise_suppressor(ns_path), load_echo_canceller(aec_path)};
}

ReactiveEngine::ReactiveEngine(Library library) {
    const int inputs = input_count(library);
    scripted_.set_recording(false);
    // The script below fills each of the three arrays to this length whichever library calls, so
    // the sizes and its loop bound must change together.
    scripted_.set_output_sizes(kLargestOutput, kLargestOutput, kLargestOutput);
    // The call number is ignored, so equal tensors give equal outputs and a replay can match. The
    // input count is captured by value because the script outlives this constructor.
    scripted_.set_output_script([inputs](size_t, const NnTensorRef* refs, float* const out[3]) {
        uint64_t digest = kFnvBasis;
        for (int i = 0; i < inputs; ++i)
            digest = fnv1a_update(digest, refs[i].data, static_cast<size_t>(refs[i].bytes));
        for (int k = 0; k < 3; ++k) {
            // Bits 0 to 31, 8 to 39 or 16 to 47 of the digest, XORed with its top 32, start the
            // sequence of array 0, 1 or 2.
            uint32_t state = static_cast<uint32_t>(digest >> (8 * k)) ^ static_cast<uint32_t>(digest >> 32);
            for (int i = 0; i < kLargestOutput; ++i) {
                state = state * 1664525u + 1013904223u;
                // Uniform in [-2, 2): states that saturate now and then,
                // masks from nearly 0 to nearly 1.
                out[k][i] = static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / 4194304.0f;
            }
        }
    });
}

std::unique_ptr<Stream> designed_stream(Library library, const LoadedLibraries& libs) {
    return std::make_unique<DesignedStream>(library, libs);
}

InstanceStream::InstanceStream(Library library, const LoadedLibraries& libs)
    : library_(library), libs_(libs), engine_(library) {
    switch (library_) {
        case Library::voice_changer: instance_ = libs_.vc.create(); break;
        case Library::noise_suppressor:
            instance_ = libs_.ns.create(engine_.engine(), 1, 2, 3, 4, 5, NS_SYNTHESIS_DESIGNED, nullptr);
            break;
        case Library::echo_canceller: instance_ = libs_.aec.create(engine_.engine(), 1, 2, 3, 4, 5, nullptr); break;
    }
}

InstanceStream::~InstanceStream() {
    switch (library_) {
        case Library::voice_changer: libs_.vc.destroy(static_cast<VcInstance*>(instance_)); break;
        case Library::noise_suppressor: libs_.ns.destroy(static_cast<NsInstance*>(instance_)); break;
        case Library::echo_canceller: libs_.aec.destroy(static_cast<AecInstance*>(instance_)); break;
    }
}

bool InstanceStream::process(int block, const int16_t* in, const int16_t* ref, int16_t* out) {
    switch (library_) {
        case Library::voice_changer:
            return libs_.vc.process_block(static_cast<VcInstance*>(instance_), in, out, effect_of(block)) == VC_OK;
        case Library::noise_suppressor: {
            NsInstance* ns = static_cast<NsInstance*>(instance_);
            const auto fn = float_tensors_of(block) ? libs_.ns.process_block_float32 : libs_.ns.process_block;
            return fn(ns, in, out, mix_of(block)) == NS_OK;
        }
        case Library::echo_canceller:
            return libs_.aec.process_block(static_cast<AecInstance*>(instance_), in, ref, out) == AEC_OK;
    }
    return false;
}

// Rewinds only the library's state. The engine has none to clear, but the player must be restarted
// too for the same blocks to follow.
bool InstanceStream::reset() {
    switch (library_) {
        case Library::voice_changer: return libs_.vc.reset(static_cast<VcInstance*>(instance_)) == VC_OK;
        case Library::noise_suppressor: return libs_.ns.reset(static_cast<NsInstance*>(instance_)) == NS_OK;
        case Library::echo_canceller: return libs_.aec.reset(static_cast<AecInstance*>(instance_)) == AEC_OK;
    }
    return false;
}

Player::Player(Library library, uint32_t seed) : library_(library), mic_(seed), ref_(seed ^ 0x5A5A5A5Au) {}

bool Player::step(Stream& stream) {
    mic_.next(in_);
    // For the other libraries the reference block stays all zeros.
    if (library_ == Library::echo_canceller) ref_.next(ref_block_);
    const bool ok = stream.process(block_, in_, ref_block_, out_);
    ++block_;
    // A failed call is counted and hashed too, with whatever out_ holds, so the hash is meaningful
    // only if every step returned true.
    hash_ = fnv1a_update(hash_, out_, sizeof out_);
    return ok;
}

void Player::restart() {
    mic_.restart();
    ref_.restart();
    std::memset(ref_block_, 0, sizeof ref_block_);
    block_ = 0;
    hash_ = kFnvBasis;
}

// The stream is not reset here: a second play on it starts from the state the first one left.
uint64_t play(Library library, Stream& stream, uint32_t seed) {
    Player player(library, seed);
    for (int b = 0; b < stream_blocks(library); ++b)
        if (!player.step(stream)) return 0;
    return player.hash();
}

}  // namespace vox_rel
