// Where an output file goes, and putting it there without harming any other
// file. The content is written to a work file first and put in place only
// when it is complete:
//
//   a new file              the work file is an unnamed O_TMPFILE file in the
//                           target's directory (a hidden ".NAME.<program>-XXXXXX"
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
// Refused: directories, block devices, sockets, an existing file on a
// read-only file system, and an existing file that the user may not write,
// judged by its permission bits for root too.
//
// Nothing is put in place before what was written is known to be there:
// every write's result is kept (a writer may ignore a failed write, as
// libsndfile's MP3 writer does), the work file is flushed to the device
// (fsync) and its size compared with what was written.
//
// Named work files are locked (flock) while their process lives; one left by
// a process that was killed is removed by the next run that writes in its
// directory, once it is a minute old.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vox_host {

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

    // The work file's content, as bytes at a position (what libsndfile's
    // virtual I/O asks for). write() returns the number of bytes written;
    // after a failed write it writes nothing more, and check_writes() and
    // commit() report the failure.
    int64_t write(const void* data, int64_t count);
    int64_t read(void* data, int64_t count);
    int64_t seek(int64_t offset, int whence);  // -1 for a position before 0
    int64_t tell() const { return position_; }
    int64_t length() const { return end_; }
    // Throws FileError when a write has failed.
    void check_writes() const;

    // Puts the work file's content in place once it is all on the device.
    // Throws FileError.
    void commit();

private:
    enum class Kind { new_file, existing_file, stream };

    void resolve_and_open();
    void open_work_file(const std::string& dir, bool keep_name);
    void commit_new_file();
    void commit_existing_file();
    void rewrite_in_place();
    void copy_to_stream();
    void check_on_device();
    [[noreturn]] void throw_write_failure(int error) const;
    void discard();

    std::string name_;  // as given, for messages
    std::string path_;  // symbolic links resolved; empty for "-"
    std::string dir_;   // path_'s directory, "" for the current one
    Kind kind_ = Kind::new_file;
    struct stat existing_ {};  // the file found at path_, for existing_file
    int work_fd_ = -1;
    std::string work_path_;  // the named work file; empty when unnamed
    bool work_beside_target_ = false;
    int stream_fd_ = -1;
    int64_t position_ = 0;  // of the next read or write in the work file
    int64_t end_ = 0;       // the bytes written: the content's length
    int write_error_ = 0;   // errno of the first failed write
};

// The one of `inputs` that is the existing file `output` names (the same
// device and inode, however each is spelled: another path, a hard link, a
// symbolic link; "-" is standard output), or "" when none is.
std::string input_that_is_the_output(const std::string& output, const std::vector<std::string>& inputs);

// Removes a named work file when the process is ended by a signal it can
// catch (each whose default action ends the process, except those it
// ignored from the start, which it keeps ignoring); an unnamed one goes with
// the process. Call once at start-up.
void install_interrupt_cleanup();

// Opens /dev/null on standard input, output or error where one is closed,
// so that no file the program opens takes its number (and the libraries'
// reports on standard output go nowhere rather than into a file); "-" is
// then refused as the output. Call once at start-up, before opening a file.
void guard_standard_streams();

}  // namespace vox_host
