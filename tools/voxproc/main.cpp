// voxproc: the command-line host of the voicekit libraries. See `voxproc help`.
#include <exception>

#include "cli.h"
#include "errors.h"
#include "host/output_target.h"

int main(int argc, char** argv) {
    vox_host::set_program("voxproc", "voxproc help");
    vox_host::guard_standard_streams();
    vox_host::install_interrupt_cleanup();
    try {
        return voxproc::run_command_line(argc, argv);
    } catch (const voxproc::UsageError& e) {
        voxproc::print_error_line("", e.what());
        // Status 2 is kept for command-line errors, so a calling script can tell them from the 1
        // of a failed run. Handlers are tried in order, so std::exception comes last and cannot
        // take the two above.
        return 2;
    } catch (const voxproc::FileError& e) {
        voxproc::print_error_line(e.subject, e.what());
        return 1;
    } catch (const std::exception& e) {
        voxproc::print_error_line("", e.what());
        return 1;
    }
}
