#include "platform/writer_watch.h"

#include <algorithm>
#include <windows.h>

#include "platform/windows/windows_files.h"

namespace {

// A file written this recently when the watch begins may be in the middle
// of its writer's work: between two of its writes nothing shows.
constexpr long long RECENT_WRITE = 10LL * 1000 * 10;  // 10 ms in units of 100 ns

// The file's times of its last change and last write and its size: true,
// or false when they cannot be had.
bool look_of(HANDLE handle, LARGE_INTEGER* changed_at, LARGE_INTEGER* written_at, LARGE_INTEGER* size) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        return false;
    }
    *changed_at = basic.ChangeTime;
    *written_at = basic.LastWriteTime;
    *size = standard.EndOfFile;
    return true;
}

}  // namespace

// A file opened denying writing needs no watch: no writer can come while
// it is open, as under a lease that never breaks, and no copy can be torn.
// One shared with its writer is watched through its times of change and
// last write and its size, from before the first read to after the last,
// and a copy of it is read once more before it gets its name.
void watch_for_writers(int handle) {
    KeptFile* file = file_of(handle);
    if (file == nullptr || !file->shared_with_writers) return;
    file->watched = look_of(file->handle, &file->changed_at, &file->written_at, &file->size);
    FILETIME now_time;
    GetSystemTimePreciseAsFileTime(&now_time);
    long long now = (static_cast<long long>(now_time.dwHighDateTime) << 32) | now_time.dwLowDateTime;
    file->written_just_now = now - std::max(file->changed_at.QuadPart, file->written_at.QuadPart) < RECENT_WRITE;
}

bool watched_by_lease(int handle) {
    KeptFile* file = file_of(handle);
    return file == nullptr || !file->shared_with_writers;
}

bool writer_came(int handle) {
    KeptFile* file = file_of(handle);
    if (file == nullptr || !file->shared_with_writers) return false;
    LARGE_INTEGER changed_at, written_at, size;
    if (!file->watched || file->written_just_now || !look_of(file->handle, &changed_at, &written_at, &size)) {
        return true;
    }
    return changed_at.QuadPart != file->changed_at.QuadPart || written_at.QuadPart != file->written_at.QuadPart ||
           size.QuadPart != file->size.QuadPart;
}

// No lease is ever taken here.
bool lease_broken() { return false; }
