#include "platform/folders.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/posix/posix_files.h"

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::REGULAR_FILE;
    if (S_ISLNK(mode)) return EntryKind::SYMBOLIC_LINK;
    if (S_ISDIR(mode)) return EntryKind::FOLDER;
    return EntryKind::OTHER;
}

int unlock_folder(int handle) {
    while (flock(handle, LOCK_UN) != 0) {
        if (errno != EINTR) return fail_with(FileOperation::HANDLE, errno);
    }
    return 0;
}

namespace {

// What a reading of the folder says stands at an entry; where it does not
// tell, the entry itself is looked at when that matters (OTHER otherwise,
// or when even the look fails).
EntryKind kind_of_entry(int folder, const dirent& entry, const std::function<bool(const char*)>& look_up) {
    switch (entry.d_type) {
    case DT_REG: return EntryKind::REGULAR_FILE;
    case DT_LNK: return EntryKind::SYMBOLIC_LINK;
    case DT_DIR: return EntryKind::FOLDER;
    case DT_UNKNOWN: {
        if (look_up && !look_up(entry.d_name)) return EntryKind::OTHER;
        struct stat status;
        return fstatat(folder, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 ? kind_of(status.st_mode)
                                                                                : EntryKind::OTHER;
    }
    default: return EntryKind::OTHER;
    }
}

}  // namespace

int read_folder(int handle, const std::function<void(const FolderEntry&)>& each,
                const std::function<bool(const char*)>& look_up) {
    // A reading of its own, from the start, leaving the handle as it was.
    int reading = openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = reading < 0 ? nullptr : fdopendir(reading);
    if (folder == nullptr) {
        int code = errno;
        if (reading >= 0) close(reading);
        return fail_with(FileOperation::OPEN_FOR_READING, code);
    }
    errno = 0;
    while (dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            each(FolderEntry{entry->d_name, std::strlen(entry->d_name), kind_of_entry(handle, *entry, look_up)});
        }
        errno = 0;
    }
    int code = errno;
    closedir(folder);
    return code == 0 ? 0 : fail_with(FileOperation::HANDLE, code);
}

std::size_t longest_name_in(int folder) {
    long longest = fpathconf(folder, _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : LONGEST_NAME;
}

int open_folder(const char* name) {
    int handle = open_retrying(name, O_RDONLY | O_DIRECTORY, 0);
    // A folder that may be searched and written but not read is held by a
    // handle for its names alone: it can be neither read, nor locked, nor
    // flushed, but its files can be worked on at it.
    if (handle < 0 && errno == EACCES) handle = open_retrying(name, O_PATH | O_DIRECTORY, 0);
    if (handle < 0) return fail_with(FileOperation::OPEN_FOR_READING, errno);
    return handle;
}

int lock_folder(int handle, bool shared) {
    while (flock(handle, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return fail_with(FileOperation::HANDLE, errno);
    }
    return 1;
}

namespace {

// The mark of a waiting run: a shared record lock on the folder's first
// byte, which flock(2) locks do not see, so that it and the folder's lock
// live side by side.
int mark_waiting(int handle, short type, int command) {
    struct flock record = {};
    record.l_type = type;
    record.l_whence = SEEK_SET;
    record.l_start = 0;
    record.l_len = 1;
    while (fcntl(handle, command, &record) != 0) {
        if (errno != EINTR) return -1;
    }
    return command == F_OFD_GETLK ? (record.l_type != F_UNLCK ? 1 : 0) : 0;
}

}  // namespace

int announce_waiting(int handle) { return mark_waiting(handle, F_RDLCK, F_OFD_SETLK); }

void withdraw_waiting(int handle) { mark_waiting(handle, F_UNLCK, F_OFD_SETLK); }

bool someone_waits(int handle) { return mark_waiting(handle, F_WRLCK, F_OFD_GETLK) == 1; }

void pause_briefly() {
    struct timespec pause = {0, 20L * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

// Linux's folders tell every two names of different bytes apart.
bool compares_names_exactly(int) { return true; }
