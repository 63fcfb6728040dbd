#include "engine_choice.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "neutral_engine.h"
#include "vox_engine.h"
#include "voxproc_engine.h"

namespace vox_eval {
namespace {

// The project's engine library (vox_engine.h), looked up by name so that the
// runner needs it only when a model file is asked for.
using vox_engine_create_fn = decltype(&vox_engine_create);
using vox_engine_destroy_fn = decltype(&vox_engine_destroy);
using vox_engine_info_fn = decltype(&vox_engine_info);

#ifdef VOX_ENGINE_LIBRARY
constexpr const char* kBuiltEngineLibrary = VOX_ENGINE_LIBRARY;
#else
constexpr const char* kBuiltEngineLibrary = "libvox_engine.so";
#endif

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

void must_exist(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw RunError(path, std::strerror(errno));
}

std::string dl_error() {
    const char* why = dlerror();
    return why ? why : "unknown error";
}

}  // namespace

EngineChoice::EngineChoice(const std::string& name, const OracleRequest& oracle,
                           const std::string& engine_library) {
    try {
        choose(name, oracle, engine_library);
    } catch (...) {
        release();
        throw;
    }
}

EngineChoice::~EngineChoice() { release(); }

void EngineChoice::release() {
    if (engine_ != nullptr && destroy_ != nullptr) destroy_(engine_);
    engine_ = nullptr;
    if (library_ != nullptr) dlclose(library_);
    library_ = nullptr;
}

void EngineChoice::choose(const std::string& name, const OracleRequest& oracle,
                          const std::string& engine_library) {
    if (name == "neutral") {
        engine_ = voxproc::neutral_engine_create();
        destroy_ = voxproc::neutral_engine_destroy;
    } else if (name == "oracle") {
        if (oracle.target == nullptr) throw UsageError("the oracle engine needs --clean (the signal to give back)");
        engine_ = oracle_engine_create(oracle.kind, *oracle.input, *oracle.target);
        destroy_ = oracle_engine_destroy;
    } else if (ends_with(name, ".so")) {
        load_factory(name);
    } else {
        load_model(name, engine_library);
    }
    if (engine_ == nullptr) throw RunError(name, "no engine (out of memory)");
}

void EngineChoice::load_factory(const std::string& path) {
    must_exist(path);
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    library_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw RunError(path, "cannot load the engine library: " + dl_error());
    auto create = reinterpret_cast<voxproc_engine_create_fn>(dlsym(library_, VOXPROC_ENGINE_CREATE_SYMBOL));
    if (create == nullptr) throw RunError(path, "is not an engine library: it has no " VOXPROC_ENGINE_CREATE_SYMBOL);
    destroy_ = reinterpret_cast<voxproc_engine_destroy_fn>(dlsym(library_, VOXPROC_ENGINE_DESTROY_SYMBOL));
    engine_ = create();
    if (engine_ == nullptr) throw RunError(path, VOXPROC_ENGINE_CREATE_SYMBOL " returned no engine");
}

void EngineChoice::load_model(const std::string& model, const std::string& engine_library) {
    must_exist(model);
    const std::string lib = engine_library.empty() ? kBuiltEngineLibrary : engine_library;
    library_ = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        throw RunError(model, "a model file needs the engine library (--engine-lib FILE): " + dl_error());
    }
    auto create = reinterpret_cast<vox_engine_create_fn>(dlsym(library_, "vox_engine_create"));
    destroy_ = reinterpret_cast<vox_engine_destroy_fn>(dlsym(library_, "vox_engine_destroy"));
    if (create == nullptr) throw RunError(lib, "has no vox_engine_create");
    char why[512] = "";
    engine_ = create(model.c_str(), why, sizeof why);
    if (engine_ == nullptr) throw RunError(model, why[0] != '\0' ? why : "the engine refused the model");
    auto info = reinterpret_cast<vox_engine_info_fn>(dlsym(library_, "vox_engine_info"));
    VoxEngineInfo model_info{};
    if (info != nullptr && info(engine_, &model_info) == 0) {
        model_network_ = model_info.network;
        model_synthesis_ = model_info.synthesis;
    }
}

}  // namespace vox_eval
