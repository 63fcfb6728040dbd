// Where an output file goes, and putting it there without harming any other
// file. The content is written to a work file first and put in place only
// when it is complete:
//
//   a new file              the work file is an unnamed O_TMPFILE file in the
//                           target's directory (a hidden ".NAME.voxproc-XXXXXX"
//                           file where the file system has none), linked under
//                           the name at the end
//   an existing regular     replaced by rename, with its mode, owner and group;
//   file                    rewritten in place instead when those cannot be
//                           kept or it has other hard links
//   a character device, a   the work file is an unnamed file in $TMPDIR (or
//   FIFO, "-" (stdout)      /tmp), copied to it in order at the end; the device
//                           or FIFO is opened at the start and never replaced
//
// A symbolic link is followed: its target is written and the link stays.
// Refused: directories, block devices, sockets, and an existing file that the
// user may not write, judged by its permission bits for root too.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace voxproc {

class OutputTarget {
public:
    // Resolves `name` ("-": standard output), refuses what it must not write
    // and makes the work file (opening a device or FIFO, which waits for a
    // FIFO's reader). Throws FileError.
    explicit OutputTarget(const std::string& name);
    // Drops the work file unless commit() succeeded.
    ~OutputTarget();
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;

    const std::string& name() const { return name_; }
    // The work file, open for reading and writing; the content starts at
    // offset 0.
    int work_fd() const { return work_fd_; }
    // Puts the work file's content in place. Throws FileError.
    void commit();

private:
    enum class Kind { new_file, existing_file, stream };

    void resolve_and_open();
    void open_work_file(const std::string& dir, bool keep_name);
    void commit_new_file();
    void commit_existing_file();
    void rewrite_in_place();
    void copy_to_stream();
    void discard();

    std::string name_;          // as given, for messages
    std::string path_;          // symbolic links resolved; empty for "-"
    std::string dir_;           // path_'s directory, "" for the current one
    Kind kind_ = Kind::new_file;
    struct stat existing_ {};   // the file found at path_, for existing_file
    int work_fd_ = -1;
    std::string work_path_;     // the named work file; empty when unnamed
    bool work_beside_target_ = false;
    int stream_fd_ = -1;
};

// The one of `inputs` that is the existing file `output` names (the same
// device and inode, however each is spelled: another path, a hard link, a
// symbolic link; "-" is standard output), or "" when none is.
std::string input_that_is_the_output(const std::string& output, const std::vector<std::string>& inputs);

// Removes a named work file when the process is interrupted (SIGINT, SIGTERM,
// SIGHUP); an unnamed one goes with the process. Call once at start-up.
void install_interrupt_cleanup();

}  // namespace voxproc
