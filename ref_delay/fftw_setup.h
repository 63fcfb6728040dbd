// FFTW's planner, made safe for this library's creates and destroys: the
// estimator plans at create, possibly on a host's thread while another
// thread (or another of our libraries, or the host itself) plans too.
#pragma once

namespace refdelay {

// True once the planner has been made thread-safe (at load).
bool fftw_ready();

}  // namespace refdelay
