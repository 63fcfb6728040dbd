// The shipped models: where a host finds the default model of a network and
// synthesis, and the check that a model is the one a host asked for. One
// policy for every host, so that voxproc, the plug-ins and Python of one
// install run the same file.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "export.h"
#include "model_file.h"
#include "printable_text.h"
#include "synthesis.h"
#include "vox_engine.h"

namespace vox_engine {
namespace {

// Any value but the noise suppressor's gets the second name, so an unknown network has to be ruled
// out beforehand, as model_file_name does for the requested one.
const char* network_name(int32_t network) {
    return network == VOX_NETWORK_NOISE_SUPPRESSOR ? "noise-suppressor" : "echo-canceller";
}

// "a noise-suppressor model", "an echo-canceller model".
std::string a_model_of(int32_t network) {
    return std::string(network == VOX_NETWORK_NOISE_SUPPRESSOR ? "a " : "an ") + network_name(network) + " model";
}

const char* synthesis_name(int32_t synthesis) { return vox::synthesis_name(vox::synthesis_of_engine(synthesis)); }

// The file of each network and synthesis, or NULL for a pair that has none.
const char* model_file_name(int32_t network, int32_t synthesis) {
    // The echo canceller has one file whatever the synthesis, so `synthesis` is not looked at
    // here, nor compared for this network in model_fault.
    if (network == VOX_NETWORK_ECHO_CANCELLER) return "aec.vxm";
    if (network != VOX_NETWORK_NOISE_SUPPRESSOR) return nullptr;
    if (synthesis == VOX_SYNTHESIS_FULL) return "ns_full.vxm";
    if (synthesis == VOX_SYNTHESIS_DESIGNED) return "ns_designed.vxm";
    return nullptr;
}

// realpath allocates its result when given no buffer, hence the free. A path that cannot be
// resolved comes back unchanged rather than as an error.
std::string real_path(const std::string& path) {
    char* full = realpath(path.c_str(), nullptr);
    if (full == nullptr) return path;
    std::string resolved = full;
    free(full);
    return resolved;
}

// The folder of the shared object this code is linked into, without
// symbolic links; empty when the loader cannot tell.
std::string own_dir() {
    // dladdr maps an address to the loaded object that contains it; this function's own address
    // therefore finds the library, wherever the host program is.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_dir), &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string file = real_path(info.dli_fname);
    const size_t slash = file.rfind('/');
    // A name without a slash gives an empty string, which find_model_dir reports as an error.
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// `relative` (leading "../" steps, then names) from `dir`, with each step
// up taken off the end of `dir`, so messages show <prefix>/share/voicekit.
std::string beside(std::string dir, std::string relative) {
    // From "/opt/x/lib", "../share/m" gives "/opt/x/share/m". The loop stops at a top-level
    // folder: "/lib" keeps the step and gives "/lib/../share/m". Cutting the text is equivalent to
    // following ".." only because own_dir has already resolved symbolic links.
    while (relative.compare(0, 3, "../") == 0 && dir.rfind('/') != std::string::npos && dir.rfind('/') > 0) {
        dir.resize(dir.rfind('/'));
        relative.erase(0, 3);
    }
    return dir + "/" + relative;
}

// The models' folder and, for the messages, where it came from.
struct ModelDir {
    std::string dir;
    std::string origin;
};

// Takes the first that applies: the environment variable, the source tree when the library runs
// from its build folder, the installed share folder. It does not look whether the folder or a
// model in it exists; that shows up when the file is opened.
bool find_model_dir(ModelDir& found, std::string& error) {
    const char* configured = std::getenv(VOX_ENGINE_MODEL_DIR_ENV);
    // A variable set to an empty string counts as unset.
    if (configured != nullptr && configured[0] != '\0') {
        found = {configured, "the folder " VOX_ENGINE_MODEL_DIR_ENV " names"};
        return true;
    }
    // This path has its links resolved, so the build folder goes through real_path too before the
    // two are compared as text.
    const std::string lib_dir = own_dir();
    if (lib_dir.empty()) {
        error = "cannot tell where the engine library is; set " VOX_ENGINE_MODEL_DIR_ENV " to the models' folder";
        return false;
    }
    // Both build-tree paths are set by CMake.
    if (lib_dir == real_path(VOX_ENGINE_BUILD_DIR)) {
        found = {VOX_ENGINE_SOURCE_MODELS, "the source tree's models/ of this build"};
    } else {
        found = {beside(lib_dir, VOX_ENGINE_MODELS_FROM_LIB),
                 "the install's share folder beside the engine library in " + vox::printable_text(lib_dir)};
    }
    return true;
}

// A message too long for the buffer is cut and still terminated; with a null or zero-length buffer
// it is dropped, so callers may pass none.
void write_line(char* err, size_t errlen, const std::string& message) {
    if (err != nullptr && errlen > 0) std::snprintf(err, errlen, "%s", message.c_str());
}

// vox_engine_check's fault, or empty.
std::string model_fault(const NnEngine* engine, int32_t network, int32_t synthesis) {
    // The engine is queried first because the later tests read `info`. Faults are phrased without
    // a subject so that vox_engine_create_shipped can put the model's path in front.
    VoxEngineInfo info{};
    if (vox_engine_info(engine, &info) != 0) return "is not an engine made by vox_engine_create";
    if (model_file_name(network, synthesis) == nullptr) return "asks for no network and synthesis the engine knows";
    if (info.network != network) {
        return "is " + a_model_of(info.network) + ", not " + a_model_of(network);
    }
    if (network == VOX_NETWORK_NOISE_SUPPRESSOR && info.synthesis != synthesis) {
        return std::string("is trained for the ") + synthesis_name(info.synthesis) + " synthesis, not the " +
               synthesis_name(synthesis) + " one";
    }
    return {};
}

}  // namespace
}  // namespace vox_engine

// Returns 0 on a match and leaves `err` untouched, or -1 with the fault written. Running out of
// memory becomes a -1 as well, so that std::bad_alloc does not cross the C interface.
extern "C" VOX_EXPORT int vox_engine_check(const NnEngine* engine, int32_t network, int32_t synthesis, char* err,
                                           size_t errlen) {
    try {
        const std::string fault = vox_engine::model_fault(engine, network, synthesis);
        if (fault.empty()) return 0;
        vox_engine::write_line(err, errlen, fault);
    } catch (const std::bad_alloc&) {
        vox_engine::write_line(err, errlen, "out of memory");
    }
    return -1;
}

// Only builds the path: success does not mean that the file exists. `path` is written on success
// alone.
extern "C" VOX_EXPORT int vox_engine_find_model(int32_t network, int32_t synthesis, char* path, size_t pathlen,
                                                char* err, size_t errlen) {
    try {
        const char* file = vox_engine::model_file_name(network, synthesis);
        if (file == nullptr) {
            vox_engine::write_line(err, errlen,
                                   "no shipped model for network " + std::to_string(network) + " and synthesis " +
                                       std::to_string(synthesis));
            return -1;
        }
        vox_engine::ModelDir found;
        std::string error;
        if (!vox_engine::find_model_dir(found, error)) {
            vox_engine::write_line(err, errlen, error);
            return -1;
        }
        const std::string model = found.dir + "/" + file;
        // The terminator needs a byte too, so a path of 20 characters requires a `pathlen` of at
        // least 21.
        if (path == nullptr || model.size() >= pathlen) {
            vox_engine::write_line(err, errlen, vox::printable_text(model) + ": the path does not fit");
            return -1;
        }
        std::memcpy(path, model.c_str(), model.size() + 1);
        return 0;
    } catch (const std::bad_alloc&) {
        vox_engine::write_line(err, errlen, "out of memory");
        return -1;
    }
}

// Finds, loads and verifies in one call. On success the caller owns the engine and releases it
// with vox_engine_destroy; every failure returns null.
extern "C" VOX_EXPORT NnEngine* vox_engine_create_shipped(int32_t network, int32_t synthesis, char* err,
                                                          size_t errlen) {
    try {
        const char* file = vox_engine::model_file_name(network, synthesis);
        vox_engine::ModelDir found;
        std::string error;
        if (file == nullptr) {
            vox_engine::write_line(err, errlen,
                                   "no shipped model for network " + std::to_string(network) + " and synthesis " +
                                       std::to_string(synthesis));
            return nullptr;
        }
        if (!vox_engine::find_model_dir(found, error)) {
            vox_engine::write_line(err, errlen, error);
            return nullptr;
        }
        const std::string model = found.dir + "/" + file;
        // For messages only; stat and vox_engine_create must get the unaltered path.
        const std::string shown = vox::printable_text(model);
        struct stat st {};
        // Tested ahead of loading so that a missing file is reported with the folder's origin,
        // which vox_engine_create does not know.
        if (stat(model.c_str(), &st) != 0) {
            // Taken before the message is put together, since later calls may change errno.
            const std::string why = std::strerror(errno);
            vox_engine::write_line(err, errlen,
                                   shown + ": the shipped " + vox_engine::network_name(network) +
                                       " model is missing (" + why + "; looked in " + found.origin + ")");
            return nullptr;
        }
        NnEngine* engine = vox_engine_create(model.c_str(), err, errlen);
        // The create call was handed `err` itself, so its own message is left to stand.
        if (engine == nullptr) return nullptr;
        // The file name proves nothing about the contents: a folder named by the environment
        // variable may hold another network's model as "aec.vxm".
        const std::string fault = vox_engine::model_fault(engine, network, synthesis);
        if (!fault.empty()) {
            // The engine has not been handed out yet, so it must be released here. `fault` is a
            // separate string and remains valid afterwards.
            vox_engine_destroy(engine);
            vox_engine::write_line(err, errlen, shown + ": " + fault);
            return nullptr;
        }
        return engine;
    } catch (const std::bad_alloc&) {
        vox_engine::write_line(err, errlen, "out of memory");
        return nullptr;
    }
}
