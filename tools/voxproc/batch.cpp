/*
 * Runs one command over many inputs in parallel and turns the results into a single exit status.
 * check_batch has to pass first: it refuses an empty folder name and inputs whose outputs would
 * collide, and run_batch relies on both. The jobs then draw indices from one atomic counter until
 * it passes the last input, and each reports to a shared BatchReport whose mutex guards the counts
 * and the lines on stderr. A failure stays with its file, and the remaining inputs still run.
 */
#include "batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "errors.h"
#include "host/progress.h"
#include "host/sound_file.h"

namespace voxproc {
namespace {

std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string output_for(const std::string& input, const std::string& out_dir) {
    // back() needs a non-empty out_dir. Folder "out" and input "in/a.wav" give "out/a.wav".
    return out_dir + (out_dir.back() == '/' ? "" : "/") + base_name(input);
}

// What the batch shows and counts, shared by the jobs.
class BatchReport {
public:
    explicit BatchReport(size_t files) : files_(files), terminal_(isatty(STDERR_FILENO) != 0) { show(); }

    // One file's end: its error line (if any) above the progress line.
    void finished(int status, const std::string& subject, const std::string& message) {
        // One lock spans the erase, the error line and the redraw, so the output of two jobs that
        // finish together cannot interleave.
        const std::lock_guard<std::mutex> lock(mutex_);
        clear();
        if (status != 0) {
            print_error_line(subject, message);
            ++failed_;
        }
        ++done_;
        // Statuses rank by number, so a usage error (2) outweighs a file error (1) whichever came
        // first.
        worst_ = std::max(worst_, status);
        show();
    }

    int summarise() {
        const std::lock_guard<std::mutex> lock(mutex_);
        clear();
        std::fprintf(stderr, "voxproc: %zu of %zu files written%s\n", done_ - failed_, files_,
                     failed_ == 0 ? "" : (", " + std::to_string(failed_) + " failed").c_str());
        return worst_;
    }

private:
    void show() {
        if (!terminal_) return;
        std::fprintf(stderr, "\rvoxproc: %zu of %zu files done", done_, files_);
        std::fflush(stderr);
    }
    void clear() {
        if (terminal_) std::fprintf(stderr, "\r\033[K");
    }

    std::mutex mutex_;
    size_t files_, done_ = 0, failed_ = 0;
    int worst_ = 0;
    bool terminal_;
};

}  // namespace

void check_batch(const std::string& command, const std::vector<std::string>& inputs, const BatchOptions& options) {
    const std::string prefix = command + ": ";
    const std::string hint = " (see 'voxproc help " + command + "')";
    if (inputs.empty()) throw UsageError(prefix + "no input files given for --out-dir" + hint);
    if (options.out_dir.empty()) throw UsageError(prefix + "--out-dir needs a folder name" + hint);
    struct stat st {};
    if (stat(options.out_dir.c_str(), &st) != 0) throw FileError(options.out_dir, std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw FileError(options.out_dir, "is not a folder");
    std::map<std::string, std::string> by_name;
    for (const std::string& input : inputs) {
        if (input == vox_host::kStandardInputName) {
            throw UsageError(prefix + "'-' (standard input) has no name to keep in --out-dir" + hint);
        }
        if (input.empty() || input.back() == '/') {
            throw UsageError(prefix + "'" + input + "' is not a file name" + hint);
        }
        // emplace leaves an existing entry alone, so on a clash it->second is the earlier input:
        // a/x.wav and then b/x.wav both have the key x.wav.
        const auto [it, inserted] = by_name.emplace(base_name(input), input);
        if (!inserted) {
            throw UsageError(prefix + "'" + it->second + "' and '" + input + "' would both be written to " +
                             output_for(input, options.out_dir) + hint);
        }
    }
}

int run_batch(const std::vector<std::string>& inputs, const BatchOptions& options,
              const std::function<void(const std::string& input, const std::string& output)>& run_one) {
    vox_host::Progress::disable_all();
    // hardware_concurrency may return 0 when the number of cores is unknown; max makes that one
    // job.
    int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    jobs = std::min({jobs, kMaxJobs, static_cast<int>(inputs.size())});
    BatchReport report(inputs.size());
    std::atomic<size_t> next{0};
    auto job = [&] {
        for (size_t i = next++; i < inputs.size(); i = next++) {
            const std::string output = output_for(inputs[i], options.out_dir);
            int status = 0;
            std::string subject, message;
            try {
                struct stat st {};
                // lstat does not follow links, so a symbolic link counts as an existing output
                // even when its target is missing.
                if (!options.overwrite && lstat(output.c_str(), &st) == 0) {
                    throw FileError(output, "exists; --overwrite replaces it");
                }
                run_one(inputs[i], output);
            } catch (const UsageError& e) {
                status = 2;
                subject = inputs[i];
                message = e.what();
            } catch (const FileError& e) {
                status = 1;
                subject = e.subject;
                message = e.what();
            } catch (const std::exception& e) {
                status = 1;
                subject = inputs[i];
                message = e.what();
            }
            report.finished(status, subject, message);
        }
    };
    std::vector<std::thread> threads;
    // The count starts at 1 because the calling thread is a job too: 4 jobs need 3 new threads.
    for (int j = 1; j < jobs; ++j) threads.emplace_back(job);
    job();
    // Joining makes the totals final before the summary, and it keeps report and next alive for as
    // long as the threads use them by reference.
    for (std::thread& thread : threads) thread.join();
    return report.summarise();
}

}  // namespace voxproc
