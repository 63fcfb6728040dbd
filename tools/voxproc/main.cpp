// voxproc: the command-line host of the voicekit libraries. See `voxproc help`.
#include <cstdio>
#include <exception>

#include "cli.h"
#include "errors.h"
#include "output_target.h"

int main(int argc, char** argv) {
    voxproc::install_interrupt_cleanup();
    try {
        return voxproc::run_command_line(argc, argv);
    } catch (const voxproc::UsageError& e) {
        std::fprintf(stderr, "voxproc: %s\n", e.what());
        return 2;
    } catch (const voxproc::FileError& e) {
        std::fprintf(stderr, "voxproc: %s: %s\n", e.subject.c_str(), e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "voxproc: %s\n", e.what());
        return 1;
    }
}
