// The engine object and its table of operations (nn_engine.h): the model it
// was created from, the open networks in a table of handles, and the
// conversion of the libraries' tensors to and from the network's buffers.
//
// Handles: slot index in the low bits, a generation count above it, so a
// handle once closed is not taken for a later network in the same slot, and
// none is 0. The table is written only by open and close (under a mutex);
// nn_forward reads its slot with one atomic load and takes no lock.
#include "vox_engine.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "export.h"
#include "kernel_choice.h"
#include "mask_network.h"
#include "model_file.h"
#include "nn_contract.h"
#include "packed_weights.h"
#include "printable_text.h"

namespace vox_engine {
namespace {

constexpr int kPlaneValues = kBins * kFramesPerCall;
constexpr uint32_t kSlotBits = 6;
constexpr uint32_t kSlots = 1u << kSlotBits;
static_assert(kSlots == VOX_ENGINE_MAX_NETWORKS, "the handle table holds VOX_ENGINE_MAX_NETWORKS networks");

// The libraries' tensors: their descriptors, sizes and scales.
namespace contract = vox::contract;
static_assert(vox::kPlaneFloats == kPlaneValues && contract::kStateValues == kStateValues &&
                  contract::kHidden == kHidden && contract::kLayers == kLayers,
              "the model's shapes are the libraries' tensors");

struct Instance {
    Instance(const PackedNetwork& weights, const NetworkKernels& kernels) : network(weights, kernels) {}
    uint32_t handle = 0;
    std::atomic<bool> ready{false};
    // 2^-frac_bits of the inputs, in descriptor order.
    float scale[4] = {};
    MaskNetwork network;
    NnOutputs outputs{};
};

struct Engine {
    NnEngine base;  // first: the libraries read the ops pointer through it
    Model model;
    const NetworkKernels* kernels = nullptr;  // chosen at create, for every network
    std::unique_ptr<PackedWeights> weights;   // the model's, in the kernels' layout
    std::mutex open_close;
    uint32_t generation = 0;  // of the last handle made, under open_close
    std::array<std::atomic<Instance*>, kSlots> slots{};
};

const NnEngineOps& engine_ops();

Engine* self(NnEngine* engine) { return reinterpret_cast<Engine*>(engine); }

bool is_ours(const NnEngine* engine) { return engine != nullptr && engine->ops == &engine_ops(); }

bool matches(const NnInputConfig& cfg, const NnInputConfig& want) {
    if (std::memchr(cfg.name, '\0', sizeof cfg.name) == nullptr) return false;
    if (std::strcmp(cfg.name, want.name) != 0) return false;
    return std::memcmp(cfg.dims, want.dims, sizeof cfg.dims) == 0 && cfg.frac_bits == want.frac_bits;
}

// The descriptors the model's network is opened with, or false.
bool check_descriptors(const Model& model, int32_t count, const NnInputConfig* cfg) {
    const bool noise = model.network == Network::noise_suppressor;
    const NnInputConfig* want = noise ? contract::kNsInputs : contract::kAecInputs;
    const int32_t want_count = noise ? contract::kNsInputCount : contract::kAecInputCount;
    if (cfg == nullptr || count != want_count) return false;
    for (int32_t i = 0; i < count; ++i) {
        if (!matches(cfg[i], want[i])) return false;
    }
    return true;
}

Instance* find(Engine* e, uint32_t handle) {
    if (handle == 0) return nullptr;
    Instance* instance = e->slots[handle & (kSlots - 1)].load(std::memory_order_acquire);
    return instance != nullptr && instance->handle == handle ? instance : nullptr;
}

int op_open(NnEngine* engine, int32_t host1, int32_t input_count, const NnInputConfig* in_cfg, uint32_t* handle) {
    if (engine == nullptr || handle == nullptr || host1 != 0) return -1;
    Engine* e = self(engine);
    if (!check_descriptors(e->model, input_count, in_cfg)) return -1;

    std::unique_ptr<Instance> instance;
    try {
        instance.reset(new Instance(e->weights->network(), *e->kernels));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    for (int32_t i = 0; i < input_count; ++i) instance->scale[i] = std::ldexp(1.0f, -in_cfg[i].frac_bits);

    std::lock_guard<std::mutex> lock(e->open_close);
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        if (e->slots[slot].load(std::memory_order_relaxed) != nullptr) continue;
        e->generation = (e->generation + 1) & (UINT32_MAX >> kSlotBits);
        if (e->generation == 0) e->generation = 1;
        instance->handle = e->generation << kSlotBits | slot;
        *handle = instance->handle;
        e->slots[slot].store(instance.release(), std::memory_order_release);
        return 0;
    }
    return -1;  // every slot taken
}

int op_init(NnEngine* engine, uint32_t handle, int32_t host2, int32_t host3, int32_t host4, int32_t host5,
            int32_t one) {
    if (engine == nullptr || host2 != 0 || host3 != 0 || host4 != 0 || host5 != 0 || one != 1) return -1;
    Engine* e = self(engine);
    std::lock_guard<std::mutex> lock(e->open_close);
    Instance* instance = find(e, handle);
    if (instance == nullptr) return -1;
    // One block of silence from a zero state touches every buffer and the
    // products' code paths before the audio thread does.
    std::memset(instance->network.input(), 0, sizeof(float) * size_t(e->model.input_features) * kFramesPerCall);
    std::memset(instance->network.hidden_in(), 0, sizeof(float) * kStateValues);
    std::memset(instance->network.cell_in(), 0, sizeof(float) * kStateValues);
    instance->network.run();
    instance->ready.store(true, std::memory_order_release);
    return 0;
}

void dequantise(const NnTensorRef& ref, float scale, float* out, int count) {
    const auto* q = static_cast<const int16_t*>(ref.data);
    for (int i = 0; i < count; ++i) out[i] = float(q[i]) * scale;
}

NnOutputs* forward_noise(Instance& in, const NnTensorRef* refs) {
    MaskNetwork& net = in.network;
    float* const states[2] = {net.hidden_in(), net.cell_in()};
    if (refs[0].bytes == contract::kNsFeatureBytesInt16) {
        if (refs[1].bytes != contract::kStateBytesInt16 || refs[2].bytes != contract::kStateBytesInt16) return nullptr;
        dequantise(refs[0], in.scale[0], net.input(), contract::kNsFeatureValues);
        for (int s = 0; s < 2; ++s) dequantise(refs[1 + s], in.scale[1 + s], states[s], kStateValues);
        net.run();
        in.outputs = {{net.hidden_out(), net.cell_out(), net.logits()}};
    } else if (refs[0].bytes == contract::kNsFeatureBytesFloat32) {
        if (refs[1].bytes != contract::kStateBytesFloat32 || refs[2].bytes != contract::kStateBytesFloat32)
            return nullptr;
        std::memcpy(net.input(), refs[0].data, size_t(contract::kNsFeatureBytesFloat32));
        for (int s = 0; s < 2; ++s) std::memcpy(states[s], refs[1 + s].data, size_t(contract::kStateBytesFloat32));
        net.run();
        in.outputs = {{net.logits(), net.hidden_out(), net.cell_out()}};
    } else {
        return nullptr;
    }
    return &in.outputs;
}

// The microphone's three planes, then the reference's: the rows of the
// [1542 x 8] input matrix.
NnOutputs* forward_echo(Instance& in, const NnTensorRef* refs) {
    MaskNetwork& net = in.network;
    constexpr int kSignalValues = contract::kAecFeatureValues;
    dequantise(refs[0], in.scale[0], net.input(), kSignalValues);
    dequantise(refs[1], in.scale[1], net.input() + kSignalValues, kSignalValues);
    dequantise(refs[2], in.scale[2], net.hidden_in(), kStateValues);
    dequantise(refs[3], in.scale[3], net.cell_in(), kStateValues);
    net.run();
    in.outputs = {{net.hidden_out(), net.cell_out(), net.logits()}};
    return &in.outputs;
}

NnOutputs* op_forward(NnEngine* engine, uint32_t handle, NnTensorRef* refs) {
    if (engine == nullptr || refs == nullptr) return nullptr;
    Engine* e = self(engine);
    Instance* instance = find(e, handle);
    if (instance == nullptr || !instance->ready.load(std::memory_order_acquire)) return nullptr;
    const bool noise = e->model.network == Network::noise_suppressor;
    for (int i = 0; i < (noise ? 3 : 4); ++i) {
        if (refs[i].data == nullptr) return nullptr;
    }
    return noise ? forward_noise(*instance, refs) : forward_echo(*instance, refs);
}

int op_close(NnEngine* engine, uint32_t handle) {
    if (engine == nullptr) return -1;
    Engine* e = self(engine);
    Instance* instance;
    {
        std::lock_guard<std::mutex> lock(e->open_close);
        instance = find(e, handle);
        if (instance == nullptr) return -1;
        e->slots[handle & (kSlots - 1)].store(nullptr, std::memory_order_release);
    }
    delete instance;
    return 0;
}

// The noise suppressor synthesis the model was trained for; an echo
// canceller's "none" is the query's "unknown" (synthesis.h).
int32_t op_synthesis(NnEngine* engine) {
    if (engine == nullptr) return NN_SYNTHESIS_UNKNOWN;
    return vox::engine_synthesis(self(engine)->model.synthesis);
}

NnEngineOps make_ops() {
    NnEngineOps ops = {{}, op_open, op_init, op_forward, op_close};
    ops.reserved[NN_SYNTHESIS_TAG_ENTRY] = NN_SYNTHESIS_TAG;
    ops.reserved[NN_SYNTHESIS_ENTRY] = reinterpret_cast<void*>(&op_synthesis);
    return ops;
}

const NnEngineOps& engine_ops() {
    static const NnEngineOps ops = make_ops();
    return ops;
}

void write_error(char* err, size_t errlen, const std::string& message) {
    if (err != nullptr && errlen > 0) std::snprintf(err, errlen, "%s", message.c_str());
}

}  // namespace
}  // namespace vox_engine

using vox_engine::Engine;

extern "C" VOX_EXPORT NnEngine* vox_engine_create(const char* model_path, char* err, size_t errlen) {
    if (model_path == nullptr) {
        vox_engine::write_error(err, errlen, "(null): no model file given");
        return nullptr;
    }
    std::unique_ptr<Engine> e(new (std::nothrow) Engine);
    if (!e) {
        vox_engine::write_error(err, errlen, vox::printable_text(model_path) + ": out of memory");
        return nullptr;
    }
    std::string error;
    try {
        // A forced instruction set that cannot run is an error, never a
        // quiet fall-back: a test or benchmark of it would measure another.
        e->kernels = vox_engine::choose_kernels(std::getenv("VOX_ENGINE_ISA"), error);
        if (e->kernels == nullptr) {
            vox_engine::write_error(err, errlen, error);
            return nullptr;
        }
        if (!vox_engine::load_model(model_path, e->model, error)) {
            vox_engine::write_error(err, errlen, error);
            return nullptr;
        }
        e->weights.reset(new vox_engine::PackedWeights(e->model, *e->kernels));
    } catch (const std::bad_alloc&) {
        vox_engine::write_error(err, errlen, vox::printable_text(model_path) + ": out of memory");
        return nullptr;
    }
    e->base.ops = &vox_engine::engine_ops();
    return &e.release()->base;
}

extern "C" VOX_EXPORT const char* vox_engine_version(void) { return VOX_PROJECT_VERSION; }

extern "C" VOX_EXPORT void vox_engine_destroy(NnEngine* engine) {
    if (!vox_engine::is_ours(engine)) return;
    Engine* e = vox_engine::self(engine);
    for (auto& slot : e->slots) delete slot.load(std::memory_order_relaxed);
    delete e;
}

extern "C" VOX_EXPORT int vox_engine_info(const NnEngine* engine, VoxEngineInfo* info) {
    if (!vox_engine::is_ours(engine) || info == nullptr) return -1;
    const vox_engine::Model& model = reinterpret_cast<const Engine*>(engine)->model;
    info->network = int32_t(model.network);
    info->synthesis = vox::engine_synthesis(model.synthesis);
    info->format_version = int32_t(vox_engine::kFormatVersion);
    info->model_crc = model.crc;
    return 0;
}

extern "C" VOX_EXPORT const char* vox_engine_isa(const NnEngine* engine) {
    if (!vox_engine::is_ours(engine)) return nullptr;
    return reinterpret_cast<const Engine*>(engine)->kernels->isa;
}
