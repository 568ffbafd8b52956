#include "platform/writer_watch.h"

#include <algorithm>
#include <windows.h>

#include "platform/windows/windows_files.h"

namespace {

// A file written this recently when the watch begins may be in the middle
// of its writer's work: between two of its writes nothing shows.
constexpr long long RECENT_WRITE_NS = 10LL * 1000 * 1000;

// The nanoseconds since 1970 of a look's time.
long long nanoseconds_of(long long seconds, long long nanoseconds) { return seconds * 1000000000LL + nanoseconds; }

bool written_just_now(const Look& look) {
    FILETIME now_time;
    GetSystemTimePreciseAsFileTime(&now_time);
    // In units of 100 ns since 1601.
    long long now = static_cast<long long>((static_cast<unsigned long long>(now_time.dwHighDateTime) << 32) |
                                           now_time.dwLowDateTime);
    long long now_ns = (now - 116444736000000000LL) * 100;
    long long last = std::max(nanoseconds_of(look.modified, look.modified_ns), nanoseconds_of(look.changed, look.changed_ns));
    return now_ns - last < RECENT_WRITE_NS;
}

// The times of change and last write and the size: what a writer changes.
bool same_look(const Look& before, const Look& after) {
    return before.size == after.size && before.modified == after.modified && before.modified_ns == after.modified_ns &&
           before.changed == after.changed && before.changed_ns == after.changed_ns;
}

}  // namespace

// No lease is ever taken on Windows: a file opened denying writing (see
// open_at) needs none, since no writer can open it while it is open, as
// under a lease that never breaks.
bool take_read_lease(int handle) {
    KeptFile* file = file_of(handle);
    return file != nullptr && !file->shared_with_writers;
}

// A file opened sharing writing with its writer is watched through its
// times of change and last write and its size, from the look its open gave
// to after the last read, and a copy of it is read once more before it
// gets its name.
WriterWatch watch_for_writers(int, const Opened& opened) {
    WriterWatch watch;
    watch.leased = opened.leased;
    if (watch.leased) return watch;
    watch.before = opened.look;
    watch.written_just_now = written_just_now(opened.look);
    return watch;
}

bool writer_came(int handle, const WriterWatch& watch) {
    if (watch.leased) return false;
    if (watch.written_just_now) return true;
    Look after;
    return look_at_handle(handle, &after) != 0 || !same_look(watch.before, after);
}

bool lease_broken(const WriterWatch&) { return false; }

void stop_watching(WriterWatch&) {}
