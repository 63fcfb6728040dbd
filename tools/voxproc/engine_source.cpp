/*
 * Supplies the inference engine of a run from one of three places: built in, created from a model
 * file, or created by a shared library's factory. The constructor picks the place, and each branch
 * stores in destroy_ the function that belongs to the engine's maker, for the destructor to call.
 * A shared library also leaves its handle in library_, which has to outlive the engine. Since a
 * constructor that throws gets no destructor call, the load methods release a rejected engine
 * themselves before they report it.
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

namespace voxproc {

const char* synthesis_name(Synthesis synthesis) { return synthesis == Synthesis::full ? "full" : "designed"; }

// The synthesis counts for the noise suppressor alone: an echo-canceller lookup asks for
// VOX_SYNTHESIS_NONE whichever synthesis the caller passed.
std::string EngineSource::shipped_model(EngineNetwork network, Synthesis synthesis) {
    const bool noise = network == EngineNetwork::noise_suppressor;
    const int32_t synthesis_number = !noise ? VOX_SYNTHESIS_NONE
                                     : synthesis == Synthesis::full ? VOX_SYNTHESIS_FULL
                                                                    : VOX_SYNTHESIS_DESIGNED;
    char path[PATH_MAX] = "", error[512] = "";
    if (vox_engine_find_model(noise ? VOX_NETWORK_NOISE_SUPPRESSOR : VOX_NETWORK_ECHO_CANCELLER, synthesis_number,
                              path, sizeof path, error, sizeof error) != 0) {
        throw FileError("the shipped model", error);
    }
    return path;
}

EngineSource::EngineSource(const std::string& engine, const std::string& model_path, EngineNetwork network,
                           Synthesis synthesis) {
    // The name is compared before the argument is taken as a path, so a library file called
    // neutral in the current directory has to be given as ./neutral.
    if (engine == kNeutralName) {
        name_ = kBuiltInName;
        engine_ = neutral_engine_create(synthesis == Synthesis::full ? NeutralNoiseMask::full_synthesis
                                                                     : NeutralNoiseMask::designed_synthesis);
        if (engine_ == nullptr) throw FileError(name_, "out of memory");
        destroy_ = neutral_engine_destroy;
    } else if (engine.empty()) {
        load_model(model_path, network, synthesis);
    } else {
        load_library(engine);
    }
}

void EngineSource::load_model(const std::string& model_path, EngineNetwork network, Synthesis synthesis) {
    const bool noise = network == EngineNetwork::noise_suppressor;
    name_ = model_path.empty() ? shipped_model(network, synthesis) : model_path;
    struct stat st {};
    // Just the shipped path is tested beforehand, to add the advice on --model and --engine; a
    // path the user gave goes to vox_engine_create, whose own message is reported.
    if (model_path.empty() && stat(name_.c_str(), &st) != 0) {
        throw FileError(name_, std::string("the shipped ") + (noise ? "noise-suppressor" : "echo-canceller") +
                                   " model is missing (" + std::strerror(errno) +
                                   "); choose one with --model FILE.vxm, or --engine neutral");
    }
    char error[512] = "";
    engine_ = vox_engine_create(name_.c_str(), error, sizeof error);
    if (engine_ == nullptr) {
        // The engine's line starts with the path, which FileError prints.
        const std::string prefix = name_ + ": ";
        std::string fault = error;
        // With name_ "m.vxm", "m.vxm: bad size" becomes "bad size"; text without the prefix, or
        // shorter than it, does not match and stays whole.
        if (fault.compare(0, prefix.size(), prefix) == 0) fault.erase(0, prefix.size());
        throw FileError(name_, fault);
    }
    destroy_ = vox_engine_destroy;
    VoxEngineInfo info{};
    vox_engine_info(engine_, &info);
    std::string problem;
    // The engine refuses a noise-suppressor model of any other synthesis.
    const Synthesis trained_for = info.synthesis == VOX_SYNTHESIS_FULL ? Synthesis::full : Synthesis::designed;
    // The network is judged first, so an echo-canceller model given to ns is reported as that and
    // not as one of the wrong synthesis; for aec, trained_for plays no part.
    if (noise && info.network != VOX_NETWORK_NOISE_SUPPRESSOR) {
        problem = "is an echo-canceller model: voxproc ns needs a noise-suppressor model";
    } else if (!noise && info.network != VOX_NETWORK_ECHO_CANCELLER) {
        problem = "is a noise-suppressor model: voxproc aec needs an echo-canceller model";
    } else if (noise && trained_for != synthesis) {
        // A network works only through the synthesis it was trained for.
        problem = std::string("is trained for the ") + synthesis_name(trained_for) + " synthesis, not the " +
                  synthesis_name(synthesis) + " one this run uses (give --synthesis " + synthesis_name(trained_for) +
                  ")";
    }
    if (!problem.empty()) {
        vox_engine_destroy(engine_);
        engine_ = nullptr;
        throw FileError(name_, problem);
    }
}

void EngineSource::load_library(const std::string& library_path) {
    name_ = library_path;
    struct stat st {};
    if (stat(library_path.c_str(), &st) != 0) throw FileError(name_, std::strerror(errno));
    // A bare name means the file in the current directory, not a search of
    // the library path.
    const std::string path = library_path.find('/') == std::string::npos ? "./" + library_path : library_path;
    // RTLD_NOW resolves the library's undefined symbols here, so a missing one fails the load and
    // not a later call; RTLD_LOCAL keeps its symbols from serving libraries loaded after it.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char* why = dlerror();
        throw FileError(name_, std::string("cannot load the engine library: ") + (why ? why : "unknown error"));
    }
    auto create = reinterpret_cast<voxproc_engine_create_fn>(dlsym(library_, VOXPROC_ENGINE_CREATE_SYMBOL));
    if (create == nullptr) {
        dlclose(library_);
        throw FileError(name_, "is not a voxproc engine library: it has no " VOXPROC_ENGINE_CREATE_SYMBOL);
    }
    // The destroy function is optional: without it the engine is not handed back, only its library
    // unloaded. It is looked up before create() so that the failure paths below can use it.
    destroy_ = reinterpret_cast<voxproc_engine_destroy_fn>(dlsym(library_, VOXPROC_ENGINE_DESTROY_SYMBOL));
    engine_ = create();
    if (engine_ == nullptr || engine_->ops == nullptr) {
        if (engine_ != nullptr && destroy_ != nullptr) destroy_(engine_);
        dlclose(library_);
        throw FileError(name_, VOXPROC_ENGINE_CREATE_SYMBOL " returned no engine");
    }
    const NnEngineOps& ops = *engine_->ops;
    const char* missing = ops.nn_open_raw == nullptr    ? "nn_open_raw"
                          : ops.nn_init_raw == nullptr  ? "nn_init_raw"
                          : ops.nn_forward == nullptr   ? "nn_forward"
                          : ops.nn_close_raw == nullptr ? "nn_close_raw"
                                                        : nullptr;
    if (missing != nullptr) {
        if (destroy_ != nullptr) destroy_(engine_);
        engine_ = nullptr;
        dlclose(library_);
        library_ = nullptr;
        throw FileError(name_, std::string("the engine has no ") + missing + " operation");
    }
}

EngineSource::~EngineSource() {
    // The engine goes first, because the code of destroy_ lies in the library that dlclose may
    // unmap.
    if (engine_ != nullptr && destroy_ != nullptr) destroy_(engine_);
    if (library_ != nullptr) dlclose(library_);
}

}  // namespace voxproc
