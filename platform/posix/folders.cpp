#include "platform/folders.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/posix/posix_files.h"

namespace {

// Folders whose names changed since the last flush_changed_folders.
std::set<std::string> changed_folders;

// How the names of each open folder that folder_changes was asked about are
// watched: whether the kernel signals each change (dnotify), so that while
// no signal has come a look costs no call at all, and an inotify handle
// that holds the names that changed (-1 while none is needed).
struct FolderWatch {
    int notify;
    bool signalled;
};
std::map<int, FolderWatch> folder_watches;

// Set by the signal of a change in the folder whose handle it is.
constexpr int SIGNALLED_HANDLES = 1024;
volatile std::sig_atomic_t changed_since_look[SIGNALLED_HANDLES];

void note_change(int, siginfo_t* information, void*) {
    if (information->si_fd >= 0 && information->si_fd < SIGNALLED_HANDLES) changed_since_look[information->si_fd] = 1;
}

// The signal of a change to a folder's names, its handler set once.
int change_signal() {
    static const int number = [] {
        struct sigaction action = {};
        action.sa_sigaction = note_change;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGRTMIN + 1, &action, nullptr);
        return static_cast<int>(SIGRTMIN + 1);
    }();
    return number;
}

// Asks the kernel to signal every change to the folder's names.
bool signal_changes(int handle) {
    if (handle >= SIGNALLED_HANDLES) return false;
    changed_since_look[handle] = 0;
    return fcntl(handle, F_SETSIG, change_signal()) == 0 &&
           fcntl(handle, F_NOTIFY, DN_CREATE | DN_DELETE | DN_RENAME | DN_MULTISHOT) == 0;
}

// Starts the watch of a folder's names: the inotify handle, or -1.
int start_folder_watch(int handle) {
    int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0) return -1;
    const unsigned events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    if (!proc_is_there() || inotify_add_watch(notify, proc_entry(handle).c_str(), events) < 0) {
        close(notify);
        return -1;
    }
    return notify;
}

// Reads the events waiting on a watch into `names`: false when they cannot
// tell what changed (a queue that overflowed, the folder itself moved).
bool read_folder_events(int notify, std::vector<std::string>* names) {
    alignas(inotify_event) char events[8192];
    for (;;) {
        ssize_t got = read(notify, events, sizeof events);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno == EAGAIN;
        for (char* at = events; at < events + got;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if ((event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) return false;
            if (event->len > 0) names->emplace_back(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    }
}

// fsync(2), retried on EINTR: 0, or the errno value of the failure. EINVAL,
// from a file system that cannot flush a folder at all, is no failure.
int flush_handle(int handle) {
    while (fsync(handle) != 0) {
        if (errno == EINTR) continue;
        return errno == EINVAL ? 0 : errno;
    }
    return 0;
}

}  // namespace

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::REGULAR_FILE;
    if (S_ISLNK(mode)) return EntryKind::SYMBOLIC_LINK;
    if (S_ISDIR(mode)) return EntryKind::FOLDER;
    return EntryKind::OTHER;
}

void note_changed_folder(const char* name) { changed_folders.insert(folder_of(name)); }

void forget_folder(int handle) {
    auto watch = folder_watches.find(handle);
    if (watch == folder_watches.end()) return;
    if (watch->second.notify >= 0) close(watch->second.notify);
    if (watch->second.signalled) {
        fcntl(handle, F_NOTIFY, 0);
        changed_since_look[handle] = 0;
    }
    folder_watches.erase(watch);
}

int unlock_folder(int handle) {
    while (flock(handle, LOCK_UN) != 0) {
        if (errno != EINTR) return fail_with(FileOperation::HANDLE, errno);
    }
    return 0;
}

int entry_kind_in(int handle, const std::string& name, EntryKind* kind) {
    struct stat status;
    if (fstatat(handle, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        *kind = kind_of(status.st_mode);
        return 0;
    }
    int code = errno;
    fail_with(FileOperation::OPEN_GENERATION, code);
    *kind = EntryKind::MISSING;
    return error_number == ERR_NOT_FOUND ? 0 : -1;
}

namespace {

// What a reading of the folder says stands at an entry; where it does not
// tell, the entry itself is looked at (OTHER when even that fails).
EntryKind kind_of_entry(int folder, const dirent& entry) {
    switch (entry.d_type) {
    case DT_REG: return EntryKind::REGULAR_FILE;
    case DT_LNK: return EntryKind::SYMBOLIC_LINK;
    case DT_DIR: return EntryKind::FOLDER;
    case DT_UNKNOWN: {
        EntryKind kind = EntryKind::OTHER;
        return entry_kind_in(folder, entry.d_name, &kind) == 0 ? kind : EntryKind::OTHER;
    }
    default: return EntryKind::OTHER;
    }
}

}  // namespace

int read_folder(int handle, const std::function<void(const FolderEntry&)>& each) {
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
            each(FolderEntry{entry->d_name, kind_of_entry(handle, *entry)});
        }
        errno = 0;
    }
    int code = errno;
    closedir(folder);
    return code == 0 ? 0 : fail_with(FileOperation::HANDLE, code);
}

FolderChanges folder_changes(int handle, std::vector<std::string>* names) {
    auto found = folder_watches.find(handle);
    if (found == folder_watches.end()) {
        // The kernel's signal first: an inotify handle costs its own end, a
        // wait of some milliseconds as the process ends, and is made only
        // once something has changed and the folder is looked at again.
        bool signalled = signal_changes(handle);
        folder_watches[handle] = FolderWatch{signalled ? -1 : start_folder_watch(handle), signalled};
        return FolderChanges::UNKNOWN;
    }
    FolderWatch& watch = found->second;
    if (watch.signalled) {
        if (changed_since_look[handle] == 0) return FolderChanges::NONE;
        changed_since_look[handle] = 0;
        if (watch.notify < 0) {
            // Watched name by name from now on; what came before is read whole.
            watch.notify = start_folder_watch(handle);
            return FolderChanges::UNKNOWN;
        }
    }
    if (watch.notify < 0 || !read_folder_events(watch.notify, names)) {
        // Watched again from now on, so that the next answer is a sure one.
        bool signalled = watch.signalled;
        if (watch.notify >= 0) close(watch.notify);
        watch.notify = start_folder_watch(handle);
        watch.signalled = signalled;
        return FolderChanges::UNKNOWN;
    }
    return names->empty() ? FolderChanges::NONE : FolderChanges::THESE;
}

std::size_t longest_name_in(const char* folder) {
    long longest = pathconf(folder, _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : LONGEST_NAME;
}

int open_folder(const char* name) {
    int handle = open_retrying(name, O_RDONLY | O_DIRECTORY, 0);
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

void pause_briefly() {
    struct timespec pause = {0, 20L * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

int flush_changed_folders() {
    std::set<std::pair<dev_t, ino_t>> flushed;
    int result = 0;
    for (const std::string& folder : changed_folders) {
        int handle = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
        if (handle < 0) continue;  // a folder that can be written but not read, or one that has gone
        struct stat status;
        bool again = fstat(handle, &status) == 0 && !flushed.insert({status.st_dev, status.st_ino}).second;
        int code = again ? 0 : flush_handle(handle);
        if (code != 0 && result == 0) result = fail_with(FileOperation::HANDLE, code);
        close(handle);
    }
    changed_folders.clear();
    return result;
}
