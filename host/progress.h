// A progress bar on stderr for long inputs, shown only when stderr is a
// terminal; it is erased when the work ends.
#pragma once

#include <cstdint>
#include <string>

namespace vox_host {

class Progress {
public:
    // `total_samples` < 0 (unknown length) shows nothing.
    Progress(std::string label, int64_t total_samples, int sample_rate);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(int64_t done_samples);

    // Inputs shorter than this many seconds get no bar.
    static constexpr int64_t kMinSeconds = 20;

    // Off for good: a host that shows its own progress (a batch of files).
    static void disable_all();

private:
    std::string label_;
    int64_t total_ = 0;
    bool enabled_ = false;
    int shown_percent_ = -1;
};

}  // namespace vox_host
