#include "platform/writer_watch.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/posix_files.h"

namespace {

// What watch_for_writers keeps of a file: whether it holds a lease, the
// lease breaks counted when it began, or else its inotify handle and how
// the file looked.
struct Watch {
    int handle;
    bool leased;
    long breaks_at_start;
    int notify;
    struct stat before;
    bool written_just_now;
};
std::vector<Watch> watches;

// A file written this recently when the copy begins may be in the middle of
// a writer's work: between two of its writes nothing shows, neither a time
// nor an event, and a copy then would hold part of each version.
constexpr long long RECENT_WRITE_NS = 10LL * 1000 * 1000;

bool written_within(const struct stat& status, long long nanoseconds) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
    long long age = (static_cast<long long>(now.tv_sec) - status.st_mtim.tv_sec) * 1000000000LL +
                    (now.tv_nsec - status.st_mtim.tv_nsec);
    return age < nanoseconds;
}

volatile std::sig_atomic_t lease_breaks = 0;

void count_lease_break(int) { lease_breaks = lease_breaks + 1; }

// A lease's break is told by SIGIO, whose default would end the process:
// the handler that counts breaks is set once for the run.
void count_lease_breaks() {
    static const bool counted = [] {
        struct sigaction action = {};
        action.sa_handler = count_lease_break;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGIO, &action, nullptr) == 0;
    }();
    (void)counted;
}

std::vector<Watch>::iterator watch_of(int handle) {
    return std::find_if(watches.begin(), watches.end(), [&](const Watch& watch) { return watch.handle == handle; });
}

bool same_look(const struct stat& before, const struct stat& after) {
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

}  // namespace

void stop_watching(int handle) {
    auto watch = watch_of(handle);
    if (watch == watches.end()) return;
    // A lease ends with the handle's close.
    if (watch->notify >= 0) close(watch->notify);
    watches.erase(watch);
}

void watch_for_writers(int handle) {
    stop_watching(handle);
    Watch watch = {handle, false, lease_breaks, -1, {}, false};
    count_lease_breaks();
    watch.leased = fcntl(handle, F_SETLEASE, F_RDLCK) == 0;
    if (!watch.leased) {
        watch.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch.notify >= 0 && inotify_add_watch(watch.notify, proc_entry(handle).c_str(), IN_MODIFY) < 0) {
            close(watch.notify);
            watch.notify = -1;
        }
        if (fstat(handle, &watch.before) != 0) watch.before.st_size = -1;
        // The times of a file of /proc and its kind are those of an inode
        // made a moment ago, not of a writer's work: its content alone
        // tells.
        watch.written_just_now = size_is_real(handle) && written_within(watch.before, RECENT_WRITE_NS);
    }
    watches.push_back(watch);
}

bool watched_by_lease(int handle) {
    auto watch = watch_of(handle);
    return watch != watches.end() && watch->leased;
}

bool writer_came(int handle) {
    auto watch = watch_of(handle);
    if (watch == watches.end()) return false;
    // A break is always told by its signal, before the lease is taken back.
    if (watch->leased) return lease_breaks != watch->breaks_at_start;
    if (watch->written_just_now) return true;
    char events[4096];
    if (watch->notify >= 0 && read(watch->notify, events, sizeof events) > 0) return true;
    struct stat after;
    return fstat(handle, &after) != 0 || watch->before.st_size < 0 || !same_look(watch->before, after);
}

bool lease_broken() {
    for (const Watch& watch : watches) {
        if (watch.leased && lease_breaks != watch.breaks_at_start) return true;
    }
    return false;
}
