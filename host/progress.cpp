/*
 * Draws a one-line bar by returning to the start of the line and overwriting it, redrawing only
 * when the whole percentage changes.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "errors.h"

namespace vox_host {
namespace {
std::atomic<bool> g_all_disabled{false};
}  // namespace

// Looked at only in the constructor, so a bar that already exists keeps drawing.
void Progress::disable_all() { g_all_disabled = true; }

Progress::Progress(std::string label, int64_t total_samples, int sample_rate)
    : label_(std::move(label)), total_(total_samples) {
    enabled_ = !g_all_disabled && total_samples > 0 && sample_rate > 0 &&
               total_samples >= kMinSeconds * static_cast<int64_t>(sample_rate) && isatty(STDERR_FILENO);
}

Progress::~Progress() {
    if (enabled_ && shown_percent_ >= 0) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

void Progress::update(int64_t done_samples) {
    if (!enabled_) return;
    // total_ is above zero whenever enabled_ is set, so the division holds; a count past the total
    // shows 100.
    const int percent = static_cast<int>(std::min<int64_t>(100, done_samples * 100 / total_));
    if (percent == shown_percent_) return;
    shown_percent_ = percent;
    constexpr int kWidth = 40;
    char bar[kWidth + 1];
    const int filled = percent * kWidth / 100;
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r%s: %s [%s] %3d%%", program_name(), label_.c_str(), bar, percent);
    std::fflush(stderr);
}

}  // namespace vox_host
