#include "engine_source.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "neutral_engine.h"
#include "voxproc_engine.h"

namespace voxproc {

EngineSource::EngineSource(const std::string& library_path) {
    if (library_path.empty()) {
        name_ = kBuiltInName;
        engine_ = neutral_engine_create();
        if (engine_ == nullptr) throw FileError(name_, "out of memory");
        destroy_ = neutral_engine_destroy;
        return;
    }
    name_ = library_path;
    struct stat st {};
    if (stat(library_path.c_str(), &st) != 0) throw FileError(name_, std::strerror(errno));
    // A bare name means the file in the current directory, not a search of
    // the library path.
    const std::string path = library_path.find('/') == std::string::npos ? "./" + library_path : library_path;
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
    if (engine_ != nullptr && destroy_ != nullptr) destroy_(engine_);
    if (library_ != nullptr) dlclose(library_);
}

}  // namespace voxproc
