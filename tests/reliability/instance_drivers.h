// Streams of the three built libraries played through either of their
// interfaces, for the tests that compare the instance API with the designed
// entry points: the same seeded signal and the same block plan (the voice,
// the tensor variant and the mix change from block to block) through the
// designed stream of a loaded library or through an instance, with a hash of
// every output sample.
//
// The engines react to everything they are handed: their outputs are a hash
// of the call's tensors, so every output depends on the stream's whole
// history through the recurrent state fed back. They keep nothing from call
// to call, and neither they nor the players allocate once made.
#pragma once

#include <cstdint>
#include <memory>

#include "host_drivers.h"
#include "scripted_engine.h"

namespace vox_rel {

enum class Library { voice_changer, noise_suppressor, echo_canceller };
const char* library_name(Library library);

// Blocks per played stream: past the 125- and 250-call rescaling of the
// network libraries' cell states, and through every voice several times.
int stream_blocks(Library library);

struct LoadedLibraries {
    VcLibrary vc;
    NsLibrary ns;
    AecLibrary aec;
};
// dlopens the three built libraries (the paths the test is built with).
LoadedLibraries load_libraries(const char* vc_path, const char* ns_path, const char* aec_path);

class ReactiveEngine {
public:
    explicit ReactiveEngine(Library library);
    NnEngine* engine() { return scripted_.engine(); }

private:
    vox_test::ScriptedEngine scripted_;
};

// One stream of one library, taking blocks in order.
class Stream {
public:
    virtual ~Stream() = default;
    // Block number `block` of the plan; false when the library call failed.
    virtual bool process(int block, const int16_t* in, const int16_t* ref, int16_t* out) = 0;
};

// The library's designed stream, opened on an engine of its own (closed by
// the destructor).
std::unique_ptr<Stream> designed_stream(Library library, const LoadedLibraries& libs);

// An instance, created on an engine of its own (destroyed by the destructor).
class InstanceStream : public Stream {
public:
    InstanceStream(Library library, const LoadedLibraries& libs);
    ~InstanceStream() override;
    InstanceStream(const InstanceStream&) = delete;
    InstanceStream& operator=(const InstanceStream&) = delete;
    bool process(int block, const int16_t* in, const int16_t* ref, int16_t* out) override;
    bool reset();
    bool created() const { return instance_ != nullptr; }

private:
    Library library_;
    const LoadedLibraries& libs_;
    ReactiveEngine engine_;
    void* instance_ = nullptr;
};

// Plays a seeded signal (and, for the echo canceller, a seeded reference)
// into a stream block by block and hashes the outputs.
class Player {
public:
    Player(Library library, uint32_t seed);
    // The next block; false when the stream reported a failure.
    bool step(Stream& stream);
    // Back to the first block of the signal, with a fresh hash.
    void restart();
    uint64_t hash() const { return hash_; }

private:
    Library library_;
    SignalSource mic_, ref_;
    int block_ = 0;
    uint64_t hash_ = kFnvBasis;
    int16_t in_[kBlock] = {}, ref_block_[kBlock] = {}, out_[kBlock] = {};
};

// Plays stream_blocks(library) blocks of the seeded signal into `stream`;
// the hash, or 0 after a failed call.
uint64_t play(Library library, Stream& stream, uint32_t seed);

}  // namespace vox_rel
