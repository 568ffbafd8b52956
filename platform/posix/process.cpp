#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>



void open_missing_standard_handles() {
    for (int handle = 0; handle <= 2; ++handle) {
        if (fcntl(handle, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free handle: this one, as the lower ones are open.
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != handle) close(opened);
    }
}

int raise_priority() {
    // The highest ordinary priority, not a real-time class: a copy of a large
    // file at real-time priority starves everything else on its processor.
    constexpr int HIGHEST = -20;
    if (setpriority(PRIO_PROCESS, 0, HIGHEST) == 0) return 0;
    int refused = errno;
    // Where the nice limit allows only part of the way, take that part.
    struct rlimit limit;
    errno = 0;
    int now = getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && getrlimit(RLIMIT_NICE, &limit) == 0) {
        rlim_t allowed = limit.rlim_cur == RLIM_INFINITY ? 40 : std::min<rlim_t>(limit.rlim_cur, 40);
        int lowest = 20 - static_cast<int>(allowed);
        if (lowest < now && setpriority(PRIO_PROCESS, 0, std::max(lowest, HIGHEST)) == 0) return 0;
    }
    return refused;
}

// The shell has split the command line and removed its quotes.
bool whole_command_line(std::string*, std::string*) { return false; }

int run_program(const char* path, const std::vector<std::string>& arguments, const std::vector<int>& kept_open) {
    std::vector<char*> vector;
    vector.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) vector.push_back(const_cast<char*>(argument.c_str()));
    vector.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // As from a shell: default dispositions, nothing blocked.
        for (int number = 1; number < NSIG; ++number) (void)std::signal(number, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int handle : kept_open) fcntl(handle, F_SETFD, 0);
        execv(path, vector.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status) : -1;
}
