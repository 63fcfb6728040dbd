// Several inputs of one command, each written under its own name in one
// folder, by a number of jobs at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace voxproc {

// Jobs at most: each holds an instance, an engine and an output.
constexpr int kMaxJobs = 64;

struct BatchOptions {
    std::string out_dir;     // where the outputs go, under the inputs' names
    bool overwrite = false;  // replace an output that exists
    int jobs = 0;            // 0: one per core
};

// Checks the inputs and the folder before any run: a usage error for "-",
// a folder that is not there, or two inputs of the same name.
void check_batch(const std::string& command, const std::vector<std::string>& inputs, const BatchOptions& options);

// Runs `run_one(input, output)` for each input, options.jobs at a time. A
// file that fails is named on stderr and the others go on. On a terminal one
// progress line shows the batch; a summary line ends it. Returns the exit
// status of the worst file (0, 1 for a file error, 2 for a usage error).
int run_batch(const std::vector<std::string>& inputs, const BatchOptions& options,
              const std::function<void(const std::string& input, const std::string& output)>& run_one);

}  // namespace voxproc
