/*
 * Obtains one inference engine by one of three routes and gives it back in a fixed order. The
 * constructor picks the route from the engine string; the route fills in name_, engine_, destroy_
 * and, where a shared library was opened, library_. Each route checks what it got before the
 * constructor returns, so a wrong model or an incomplete library fails before any audio is
 * processed. Those checks may throw with the fields half filled, because release() copes with any
 * of them being null.
 */
#include "engine_source.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "neutral_engine.h"
#include "vox_engine.h"
#include "voxproc_engine.h"

namespace vox_host {

std::string EngineSource::shipped_model(EngineNetwork network, vox::Synthesis synthesis) {
    const bool noise = network == EngineNetwork::noise_suppressor;
    // The caller's synthesis counts only for the noise suppressor; the echo canceller is always
    // looked up with none.
    const int32_t synthesis_number = vox::engine_synthesis(noise ? synthesis : vox::Synthesis::none);
    char path[PATH_MAX] = "", error[512] = "";
    // A nonzero result means failure, with the reason in error. No path is known then, so the
    // subject of the message is a fixed phrase.
    if (vox_engine_find_model(noise ? VOX_NETWORK_NOISE_SUPPRESSOR : VOX_NETWORK_ECHO_CANCELLER, synthesis_number, path,
                              sizeof path, error, sizeof error) != 0) {
        throw FileError("the shipped model", error);
    }
    return path;
}

EngineSource::EngineSource(const std::string& engine, const std::string& model_path, EngineNetwork network,
                           vox::Synthesis synthesis, const std::string& model_engine_library) {
    // The destructor does not run for an object whose constructor throws, so whatever was already
    // opened or created is released here before the exception goes on.
    try {
        if (engine == kNeutralName) {
            name_ = kBuiltInName;
            engine_ = voxproc::neutral_engine_create(synthesis);
            if (engine_ == nullptr) throw FileError(name_, "out of memory");
            destroy_ = voxproc::neutral_engine_destroy;
        } else if (engine.empty()) {
            load_model(model_path, network, synthesis, model_engine_library);
        } else {
            load_library(engine);
        }
    } catch (...) {
        release();
        throw;
    }
}

EngineSource::~EngineSource() { release(); }

void EngineSource::release() {
    // The engine goes before the library, since destroy_ may point into code that dlclose unmaps.
    // A null destroy_ means the library offers no destroy function, and the engine is then only
    // dropped. Clearing both pointers makes a second call do nothing.
    if (engine_ != nullptr && destroy_ != nullptr) destroy_(engine_);
    engine_ = nullptr;
    if (library_ != nullptr) dlclose(library_);
    library_ = nullptr;
}

namespace {

// The model entry points of the project's engine: the ones linked here, or
// those of another build of it.
struct ModelEngine {
    // The three are replaced together or not at all, so an engine is never created by one build
    // and destroyed by another.
    decltype(&vox_engine_create) create = vox_engine_create;
    decltype(&vox_engine_info) info = vox_engine_info;
    decltype(&vox_engine_destroy) destroy = vox_engine_destroy;
};

std::string dl_error() {
    // dlerror clears its message when read, so it is called once, and it may return null, which
    // std::string cannot be built from.
    const char* why = dlerror();
    return why ? why : "unknown error";
}

}  // namespace

void EngineSource::load_model(const std::string& model_path, EngineNetwork network, vox::Synthesis synthesis,
                              const std::string& model_engine_library) {
    const bool noise = network == EngineNetwork::noise_suppressor;
    name_ = model_path.empty() ? shipped_model(network, synthesis) : model_path;
    struct stat st {};
    // Only the shipped model is looked for in advance, to tell the user what to choose instead; a
    // path the user gave is left for create to report on.
    if (model_path.empty() && stat(name_.c_str(), &st) != 0) {
        throw FileError(name_, std::string("the shipped ") + (noise ? "noise-suppressor" : "echo-canceller") +
                                   " model is missing (" + std::strerror(errno) +
                                   "); choose one with --model FILE.vxm, or --engine neutral");
    }
    ModelEngine api;
    if (!model_engine_library.empty()) {
        // RTLD_NOW makes unresolved functions fail here and not in the middle of a run; RTLD_LOCAL
        // keeps this build's symbols from serving libraries loaded later.
        library_ = dlopen(model_engine_library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) throw FileError(model_engine_library, "cannot load the engine library: " + dl_error());
        api.create = reinterpret_cast<decltype(api.create)>(dlsym(library_, "vox_engine_create"));
        api.info = reinterpret_cast<decltype(api.info)>(dlsym(library_, "vox_engine_info"));
        api.destroy = reinterpret_cast<decltype(api.destroy)>(dlsym(library_, "vox_engine_destroy"));
        if (api.create == nullptr || api.info == nullptr || api.destroy == nullptr) {
            throw FileError(model_engine_library,
                            "is not the project's engine library: it has no vox_engine_create, "
                            "vox_engine_info and vox_engine_destroy");
        }
    }
    char error[512] = "";
    engine_ = api.create(name_.c_str(), error, sizeof error);
    if (engine_ == nullptr) {
        // The engine's line starts with the path, which FileError prints.
        const std::string prefix = name_ + ": ";
        std::string fault = error;
        // With the name "a.vxm", the text "a.vxm: bad header" becomes "bad header"; text without
        // that prefix is kept whole.
        if (fault.compare(0, prefix.size(), prefix) == 0) fault.erase(0, prefix.size());
        throw FileError(name_, fault);
    }
    // Set before the checks below, so that a model they reject is still destroyed by release().
    destroy_ = api.destroy;
    VoxEngineInfo info{};
    api.info(engine_, &info);
    // The engine refuses a noise-suppressor model of any other synthesis.
    const vox::Synthesis trained_for = vox::synthesis_of_engine(info.synthesis);
    // The kind of network is tested before the synthesis, so an echo-canceller model is reported
    // as the wrong kind and not as trained for another synthesis.
    if (noise && info.network != VOX_NETWORK_NOISE_SUPPRESSOR) {
        throw FileError(name_, "is an echo-canceller model: the noise suppressor needs a noise-suppressor model");
    } else if (!noise && info.network != VOX_NETWORK_ECHO_CANCELLER) {
        throw FileError(name_, "is a noise-suppressor model: the echo canceller needs an echo-canceller model");
    } else if (noise && trained_for != synthesis) {
        // A network works only through the synthesis it was trained for.
        throw FileError(name_, std::string("is trained for the ") + vox::synthesis_name(trained_for) +
                                   " synthesis, not the " + vox::synthesis_name(synthesis) +
                                   " one this run uses (give --synthesis " + vox::synthesis_name(trained_for) + ")");
    }
}

void EngineSource::load_library(const std::string& library_path) {
    name_ = library_path;
    struct stat st {};
    // Gives a plain reason such as a missing file before the loader is tried. stat takes a bare
    // name from the current directory, the same file that dlopen gets below.
    if (stat(library_path.c_str(), &st) != 0) throw FileError(name_, std::strerror(errno));
    // A bare name means the file in the current directory, not a search of
    // the library path.
    const std::string path = library_path.find('/') == std::string::npos ? "./" + library_path : library_path;
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw FileError(name_, "cannot load the engine library: " + dl_error());
    auto create = reinterpret_cast<voxproc_engine_create_fn>(dlsym(library_, VOXPROC_ENGINE_CREATE_SYMBOL));
    if (create == nullptr) {
        throw FileError(name_, "is not a voxproc engine library: it has no " VOXPROC_ENGINE_CREATE_SYMBOL);
    }
    // May be null, as the destroy function is optional. It is looked up before create() so that an
    // engine refused below can still be destroyed.
    destroy_ = reinterpret_cast<voxproc_engine_destroy_fn>(dlsym(library_, VOXPROC_ENGINE_DESTROY_SYMBOL));
    engine_ = create();
    if (engine_ == nullptr || engine_->ops == nullptr) {
        throw FileError(name_, VOXPROC_ENGINE_CREATE_SYMBOL " returned no engine");
    }
    const NnEngineOps& ops = *engine_->ops;
    // Names the first operation that is null, in this order: with nn_forward and nn_close_raw both
    // absent, the message says nn_forward.
    const char* missing = ops.nn_open_raw == nullptr    ? "nn_open_raw"
                          : ops.nn_init_raw == nullptr  ? "nn_init_raw"
                          : ops.nn_forward == nullptr   ? "nn_forward"
                          : ops.nn_close_raw == nullptr ? "nn_close_raw"
                                                        : nullptr;
    if (missing != nullptr) throw FileError(name_, std::string("the engine has no ") + missing + " operation");
}

}  // namespace vox_host
