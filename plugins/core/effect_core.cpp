#include "effect_core.h"

#include <algorithm>

#include "printable_text.h"

namespace voxplug {

EffectCore::EffectCore(const BlockStreamOps& ops, const StreamSettings& settings) : ops_(ops) {
    stream_ = ops_.create(settings, error_);
    // Every host prints or posts this text, and it may quote a model file.
    error_ = vox::printable_text(error_);
}

EffectCore::~EffectCore() {
    if (stream_ != nullptr) ops_.destroy(stream_);
}

void EffectCore::reset() {
    if (stream_ != nullptr) ops_.reset(stream_);
    in_block_.fill(0);
    ref_block_.fill(0);
    out_block_.fill(0);
    fill_ = 0;
}

void EffectCore::run_block(const BlockControls& controls) {
    const bool done =
        stream_ != nullptr && ops_.process(stream_, in_block_.data(), ref_block_.data(), out_block_.data(), controls);
    if (!done) {
        // A refused block must not replay the previous one: silence instead.
        out_block_.fill(0);
        ++failed_blocks_;
    }
}

}  // namespace voxplug
