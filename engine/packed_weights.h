// The model's weights in the layout of the chosen kernels (PackedMatrix in
// network_kernels.h), made once at vox_engine_create and shared, read-only,
// by every network of the engine.
#pragma once

#include <cstdlib>
#include <memory>

#include "model_file.h"
#include "network_kernels.h"

namespace vox_engine {

class PackedWeights {
public:
    // Throws std::bad_alloc.
    PackedWeights(const Model& model, const NetworkKernels& kernels);
    const PackedNetwork& network() const { return network_; }

private:
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    std::unique_ptr<float[], Free> storage_;
    PackedNetwork network_;
};

}  // namespace vox_engine
