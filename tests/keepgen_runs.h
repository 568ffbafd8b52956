// What every run of keepgen shows first, and small helpers for the
// end-to-end tests.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_services.h"  // the error numbers that are exit statuses too
#include "platform/process.h"        // the exit statuses
#include "tests/harness.h"

const std::string BANNER = "KEEPGEN V1.0: keeps numbered backup generations of files\n\r";

// Whether a run may raise its priority at all, as the system answers a
// process that asks for one step up: root, or a nice limit that allows a
// value below the present one. Asked in a child, as the run (or uid 65534)
// would ask.
inline bool priority_can_be_raised(bool unprivileged) {
    static int answers[2] = {-1, -1};
    int& answer = answers[unprivileged ? 1 : 0];
    if (answer >= 0) return answer == 1;
    pid_t child = fork();
    if (child == 0) {
        if (unprivileged && running_as_root() && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        int now = getpriority(PRIO_PROCESS, 0);
        _exit(setpriority(PRIO_PROCESS, 0, std::max(-20, now - 1)) == 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    answer = WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 1 : 0;
    return answer == 1;
}

// The console's first lines: the refused priority request (EACCES) when the
// run may not raise its priority, then the banner.
inline std::string console_start(bool unprivileged = false) {
    return (priority_can_be_raised(unprivileged) ? "" : "DosSetPriority returns 13\n\r") + BANNER;
}

// Whether the fault library can fail the copy buffer's allocation: not in
// a sanitized build, whose own allocator comes before the library.
inline bool allocation_faults_work() {
#ifdef KEEPGEN_SANITIZED
    return false;
#else
    return true;
#endif
}

// Why a test of failing allocations is skipped where they cannot be made.
const char* const NO_ALLOCATION_FAULTS =
    "the sanitizers' allocator comes before the fault library's malloc in a sanitized build";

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

// A user as the run's lines name one.
inline std::string owner_text(unsigned long user) { return "user " + std::to_string(user); }

// A number in lower-case hexadecimal, as generation names and verbose
// lines write it.
inline std::string hex(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(number));
    return text;
}

// How often `part` stands in `text`, overlapping runs counted.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The LD_PRELOAD setting of the fault library (behind the sanitizers'
// runtimes in a sanitized build).
inline std::string fault_preload(bool unprivileged = false) {
    std::string runtimes = SANITIZER_RUNTIMES;
    return "LD_PRELOAD=" + (runtimes.empty() ? "" : runtimes + ":") + fault_library(unprivileged);
}

// Options that preload the fault library with `settings`.
inline RunOptions with_fault(const std::string& settings, RunOptions options = {}) {
    options.environment.push_back(fault_preload(options.unprivileged));
    options.environment.push_back("FAULT_INJECTION=" + settings);
    return options;
}
