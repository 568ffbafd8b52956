// What every run of keepgen shows first, and small helpers for the
// end-to-end tests.
#pragma once

#include <string>

#include "tests/harness.h"

const std::string BANNER = "KEEPGEN V1.0: keeps numbered backup generations of files\n\r";

// The console's first lines: the refused priority request when the run is
// not root's, then the banner.
inline std::string console_start(bool unprivileged = false) {
    bool granted = running_as_root() && !unprivileged;
    return (granted ? "" : "DosSetPriority returns 1\n\r") + BANNER;
}

inline bool fault_injection_works() {
#ifdef KEEPGEN_SANITIZED
    return false;  // the sanitizers' interceptors would come before the library
#else
    return true;
#endif
}

// Options that preload the fault library with `settings`.
inline RunOptions with_fault(const std::string& settings, RunOptions options = {}) {
    options.environment.push_back("LD_PRELOAD=" + fault_library(options.unprivileged));
    options.environment.push_back("FAULT_INJECTION=" + settings);
    return options;
}
