// An engine library for the tests that compare two hosts (voxproc and the
// Python package): its masks follow the signal the library hands it, so any
// difference in what reaches the engine shows in the output. For the noise
// suppressor the mask logits are the features scaled; for the echo canceller
// they are the reference's ("lpb") features scaled, so that the reference's
// conversion shows too. States are returned as zero. One engine object per
// create, so several streams may each have their own.
#include <cstdint>
#include <cstring>

#include "engine_adapter.h"
#include "voxproc_engine.h"

namespace {

constexpr int kPlane = 257 * 8;
constexpr int kNsFloatFeatureBytes = 2 * kPlane * 4;

class ReactiveEngine : public vox_test::EngineAdapter {
protected:
    int open_raw(NnEngine*, int32_t, int32_t input_count, const NnInputConfig*, uint32_t* handle) override {
        inputs_ = input_count;
        *handle = 1;
        return 0;
    }

    int init_raw(NnEngine*, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override { return 0; }

    NnOutputs* forward(NnEngine*, uint32_t, NnTensorRef* refs) override {
        if (inputs_ == 4) {
            const auto* lpb = static_cast<const int16_t*>(refs[1].data);  // 3 planes, 14 fractional bits
            for (int i = 0; i < 3 * kPlane; ++i) logits_[i] = 4.0f - static_cast<float>(lpb[i]) / 2048.0f;
            outputs_ = {{hidden_, cell_, logits_}};
        } else if (refs[0].bytes == kNsFloatFeatureBytes) {
            const auto* features = static_cast<const float*>(refs[0].data);
            for (int i = 0; i < kPlane; ++i) logits_[i] = 8.0f * features[i] - 2.0f;
            outputs_ = {{logits_, hidden_, cell_}};
        } else {
            const auto* features = static_cast<const int16_t*>(refs[0].data);  // 13 fractional bits
            for (int i = 0; i < kPlane; ++i) logits_[i] = static_cast<float>(features[i]) / 1024.0f - 2.0f;
            outputs_ = {{hidden_, cell_, logits_}};
        }
        return &outputs_;
    }

    int close_raw(NnEngine*, uint32_t) override { return 0; }

private:
    int32_t inputs_ = 0;  // 3: noise suppressor, 4: echo canceller
    float logits_[3 * kPlane] = {};
    float hidden_[384] = {};
    float cell_[384] = {};
    NnOutputs outputs_ = {};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) NnEngine* voxproc_engine_create(void) {
    return (new ReactiveEngine)->engine();
}

extern "C" __attribute__((visibility("default"))) void voxproc_engine_destroy(NnEngine* engine) {
    delete &vox_test::EngineAdapter::of(engine);
}
