// What an offline host reports and how: the two kinds of failure, each as
// one line on stderr under the program's name, with text from outside made
// safe to print (printable_text.h).
#pragma once

#include <stdexcept>
#include <string>

namespace vox_host {

// Something is wrong with a file or with what a library or engine did with it:
// "<program>: <subject>: <message>", exit status 1.
struct FileError : std::runtime_error {
    std::string subject;  // usually a file name
    FileError(std::string subject_, const std::string& message)
        : std::runtime_error(message), subject(std::move(subject_)) {}
};

// The command line is wrong: "<program>: <message>", exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Who speaks in the kit's messages and names (its errors, its progress bar,
// its work files): `name` ("voxproc", "vox_eval_run") and, when the program
// has one, the command that tells what it takes ("voxproc help"), both
// strings that outlive every use (literals). Set once at start-up, before
// anything else of the kit runs; until then the name is the one the program
// was started under.
void set_program(const char* name, const char* help_command);
const char* program_name();
// The help command; nullptr when the program has none.
const char* program_help_command();

// "<program>: <subject>: <message>" (or "<program>: <message>" for an empty
// subject) on stderr, both made printable.
void print_error_line(const std::string& subject, const std::string& message);

// What an errno value means, in words for a message ("no space left on the
// device" for ENOSPC).
std::string errno_text(int error);

}  // namespace vox_host
