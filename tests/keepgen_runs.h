// What every run of keepgen shows first, and small helpers for the
// end-to-end tests.
#pragma once

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/file_services.h"  // the error numbers that are exit statuses too
#include "platform/process.h"        // the exit statuses
#include "tests/harness.h"

const std::string BANNER = "KEEPGEN V1.0: keeps numbered backup generations of files\n\r";

// Whether a run may raise its priority at all: as root, or where the nice
// limit allows a value below the present one.
inline bool priority_can_be_raised(bool unprivileged) {
    if (running_as_root() && !unprivileged) return true;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NICE, &limit) != 0) return false;
    long allowed = limit.rlim_cur == RLIM_INFINITY ? 40 : static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 40));
    return 20 - allowed < getpriority(PRIO_PROCESS, 0);
}

// The console's first lines: the refused priority request (EACCES) when the
// run may not raise its priority, then the banner.
inline std::string console_start(bool unprivileged = false) {
    return (priority_can_be_raised(unprivileged) ? "" : "DosSetPriority returns 13\n\r") + BANNER;
}

inline bool fault_injection_works() {
#ifdef KEEPGEN_SANITIZED
    return false;  // the sanitizers' interceptors would come before the library
#else
    return true;
#endif
}

// Waits until the process has stopped (the fault library's SIGSTOP), for
// up to ten seconds.
inline bool wait_until_stopped(pid_t pid) {
    for (int tries = 0; tries < 2000; ++tries) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        std::size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.compare(close + 2, 1, "T") == 0) return true;
        usleep(5000);
    }
    return false;
}

// The calls of each kind that the fault library counted into the file
// `counts` (a count=FILE setting); the file is removed.
inline std::map<std::string, long> counted_calls(const std::string& counts) {
    std::map<std::string, long> found;
    std::istringstream lines(file_exists(counts) ? read_file(counts) : "");
    for (std::string name; lines >> name;) {
        long count = 0;
        lines >> count;
        found[name] += count;
    }
    unlink(counts.c_str());
    return found;
}

// Options that preload the fault library with `settings`.
inline RunOptions with_fault(const std::string& settings, RunOptions options = {}) {
    options.environment.push_back("LD_PRELOAD=" + fault_library(options.unprivileged));
    options.environment.push_back("FAULT_INJECTION=" + settings);
    return options;
}
