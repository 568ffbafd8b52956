#include "platform/writer_watch.h"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/posix/posix_files.h"

namespace {

// A file written this recently when the copy begins may be in the middle of
// a writer's work: between two of its writes nothing shows, neither a time
// nor an event, and a copy then would hold part of each version.
constexpr long long RECENT_WRITE_NS = 10LL * 1000 * 1000;

bool written_within(const Look& look, long long nanoseconds) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
    long long age = (static_cast<long long>(now.tv_sec) - look.modified) * 1000000000LL + (now.tv_nsec - look.modified_ns);
    return age < nanoseconds;
}

// Counted by the handler of SIGIO, the signal that tells of a lease's break.
volatile std::sig_atomic_t lease_breaks = 0;

void count_lease_break(int) { lease_breaks = lease_breaks + 1; }

// SIGIO's default would end the process: the handler that counts breaks is
// set once for the run, before the first lease.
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

bool same_look(const Look& before, const Look& after) {
    return before.size == after.size && before.modified == after.modified && before.modified_ns == after.modified_ns &&
           before.changed == after.changed && before.changed_ns == after.changed_ns;
}

}  // namespace

bool take_read_lease(int handle) {
    count_lease_breaks();
    return fcntl(handle, F_SETLEASE, F_RDLCK) == 0;
}

WriterWatch watch_for_writers(int handle, const Opened& opened) {
    WriterWatch watch;
    watch.breaks_at_start = lease_breaks;
    watch.leased = opened.leased;
    if (watch.leased) return watch;
    watch.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.notify >= 0 && inotify_add_watch(watch.notify, proc_entry(handle).c_str(), IN_MODIFY) < 0) {
        close(watch.notify);
        watch.notify = -1;
    }
    watch.before = opened.look;
    // The times of a file of /proc and its kind are those of an inode made
    // a moment ago, not of a writer's work: its content alone tells.
    watch.written_just_now = opened.look.size_real && written_within(opened.look, RECENT_WRITE_NS);
    return watch;
}

bool writer_came(int handle, const WriterWatch& watch) {
    // A break is always told by its signal, before the lease is taken back.
    if (watch.leased) return lease_breaks != watch.breaks_at_start;
    if (watch.written_just_now) return true;
    char events[4096];
    if (watch.notify >= 0 && read(watch.notify, events, sizeof events) > 0) return true;
    Look after;
    return look_at_handle(handle, &after) != 0 || !same_look(watch.before, after);
}

bool lease_broken(const WriterWatch& watch) { return watch.leased && lease_breaks != watch.breaks_at_start; }

void stop_watching(WriterWatch& watch) {
    if (watch.notify >= 0) close(watch.notify);
    watch.notify = -1;
}
