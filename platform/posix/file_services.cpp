#include "platform/file_services.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <dirent.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <linux/magic.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/error_mapping.h"
#include "platform/temporary_names.h"

namespace {

// ENAMETOOLONG is "not found" everywhere: a generation whose name is too
// long for the file system is one that does not exist, so that a long
// stem limits its own set rather than ending the run. EAGAIN is the answer
// to a conflicting
// lock. ENXIO comes from opening a FIFO without a reader or a device that is
// not there: both are "not a regular file". ELOOP is a loop of links for the
// file itself, but a refused link where a generation or a new file must be
// no link at all. EEXIST for a new file is a name already taken.
constexpr ErrorMapping ERRNO_MAPPINGS[] = {
    {ENOENT,       ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ENOTDIR,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ENAMETOOLONG, ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {EACCES,       ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    ERR_ACCESS,       0},
    {EPERM,        ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    ERR_ACCESS,       0},
    {EROFS,        ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    ERR_ACCESS,       0},
    {EAGAIN,       ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         0,             0,                0},
    {EBUSY,        ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_IN_USE,    ERR_IN_USE,       0},
    {ETXTBSY,      ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_IN_USE,    ERR_IN_USE,       0},
    {ENOSPC,       ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         0,             0,                0},
    {EDQUOT,       ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         0,             0,                0},
    {EISDIR,       ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    0,                0},
    {ENXIO,        ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         0,             0,                0},
    {ELOOP,        ERR_NOT_FOUND,      ERR_ACCESS,         ERR_ACCESS,         ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {EMFILE,       ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, 0,             0,                0},
    {ENFILE,       ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, 0,             0,                0},
    {EEXIST,       0,                  0,                  ERR_ACCESS,         0,             ERR_ACCESS,       0},
    {ENOTEMPTY,    0,                  0,                  0,                  0,             ERR_ACCESS,       0},
    {EXDEV,        0,                  0,                  0,                  0,             ERR_CROSS_DEVICE, 0},
    {EBADF,        0,                  0,                  0,                  0,             0,                ERR_BAD_HANDLE},
};

// Raises the soft limit of open files by up to 64 within the hard limit.
// False when no more can be had.
bool raise_file_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur >= limit.rlim_max) return false;
    rlim_t raised = limit.rlim_cur + 64;
    if (limit.rlim_max != RLIM_INFINITY && raised > limit.rlim_max) raised = limit.rlim_max;
    limit.rlim_cur = raised;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// open(2) without blocking (a FIFO or a device must not hang us), retried on
// EINTR and after raising the handle limit on EMFILE.
int open_retrying(const char* name, int flags, mode_t mode) {
    for (;;) {
        int handle = open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
        if (handle >= 0) return handle;
        if (errno == EINTR) continue;
        if (errno == EMFILE && raise_file_limit()) continue;
        return -1;
    }
}

// Takes shared locks of both families on the whole file without waiting:
// flock(2) locks and open-file-description record locks do not see each
// other, and writers use either. OFD locks stay with this handle alone,
// unlike process-associated locks, which any close in the process would
// drop.
bool lock_whole_file(int handle, bool exclusive) {
    while (flock(handle, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    struct flock record = {};
    record.l_type = exclusive ? F_WRLCK : F_RDLCK;
    record.l_whence = SEEK_SET;
    record.l_start = 0;
    record.l_len = 0;
    while (fcntl(handle, F_OFD_SETLK, &record) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Once open(2) has given a handle: refuse anything but a regular file, make
// the handle blocking, take the locks (shared or exclusive). Returns the
// handle, or -1 with the error number set and the handle closed.
int lock_regular_file(int handle, FileOperation operation, bool exclusive) {
    struct stat status;
    if (fstat(handle, &status) != 0) {
        int code = errno;
        close(handle);
        return fail_with(operation, code);
    }
    if (!S_ISREG(status.st_mode)) {
        close(handle);
        return fail_with_number(ERR_ACCESS);
    }
    int flags = fcntl(handle, F_GETFL);
    if (flags < 0 || fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) != 0 || !lock_whole_file(handle, exclusive)) {
        int code = errno;
        close(handle);
        return fail_with(operation, code);
    }
    return handle;
}

// The rest of both reading opens once open(2) has given a handle: the
// checks and the shared locks of lock_regular_file.
int finish_open(int handle, FileOperation operation) {
    // Read from start to end: a larger read-ahead helps most when the file
    // and its generation are read in turns from a disk.
    posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
    return lock_regular_file(handle, operation, false);
}

// The handle's entry under /proc, through which its file can be named or
// opened again.
std::string proc_entry(int handle) { return "/proc/self/fd/" + std::to_string(handle); }

bool proc_is_there() {
    static const bool there = access("/proc/self/fd", X_OK) == 0;
    return there;
}

// Opens the file that `name` leads to for reading only when it is a regular
// file: opening a device or a FIFO can have effects of its own (a tape
// rewinds, a watchdog arms, a writer is let go). The type is looked at on
// an O_PATH handle first, and the file is then opened through that
// handle's entry under /proc, so that the name cannot be pointed elsewhere
// in between. -1 with errno set, or with errno 0 for a file that is not
// regular.
int open_regular_file(const char* name) {
    int path = open_retrying(name, O_PATH, 0);
    if (path < 0) return -1;
    struct stat status;
    int handle = -1;
    if (fstat(path, &status) != 0) {
        handle = -1;
    } else if (!S_ISREG(status.st_mode)) {
        errno = 0;
    } else if (proc_is_there()) {
        handle = open_retrying(proc_entry(path).c_str(), O_RDONLY, 0);
    } else {
        handle = open_retrying(name, O_RDONLY, 0);
    }
    int code = errno;
    close(path);
    errno = code;
    return handle;
}

// Handles of files whose size tells nothing of their content (those of
// /proc, /sys and their kind): their end is where a read returns 0.
std::set<int> handles_without_sizes;

// configfs has no name in <linux/magic.h>.
constexpr unsigned long CONFIGFS_MAGIC = 0x62656570;

bool sizes_are_real(int handle) {
    struct statfs system;
    if (fstatfs(handle, &system) != 0) return true;
    switch (static_cast<unsigned long>(system.f_type)) {
    case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEBUGFS_MAGIC: case TRACEFS_MAGIC: case SECURITYFS_MAGIC:
    case CONFIGFS_MAGIC: case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC: case EFIVARFS_MAGIC:
        return false;
    default:
        return true;
    }
}

// The folder part of a name: up to its last '/', "." when it has none.
std::string folder_of(const std::string& name) {
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// Folders whose names changed since the last flush_changed_folders.
std::set<std::string> changed_folders;

void note_changed_folder(const char* name) { changed_folders.insert(folder_of(name)); }

const char ACCESS_ACL_NAME[] = "system.posix_acl_access";
constexpr std::size_t LONGEST_NAME = 255;
constexpr int TEMPORARY_NAME_TRIES = 100;

// Moves `old_name` to `new_name` only if no entry of that name exists:
// 0, or -1 with errno set. Where the file system has no RENAME_NOREPLACE, a
// hard link, which cannot replace a name either, then the unlink; where it
// has no hard links either, a plain rename after a test for the name is the
// best left.
int move_without_replacing(const char* old_name, const char* new_name) {
    if (renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (link(old_name, new_name) == 0) {
        if (unlink(old_name) == 0) return 0;
        int code = errno;
        unlink(new_name);
        errno = code;
        return -1;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return -1;
    struct stat status;
    if (lstat(new_name, &status) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(old_name, new_name);
}

// A file made by create_new_file that has not got its name yet: the name it
// is for, and the temporary name it has meanwhile (empty when unnamed).
struct NewFile {
    int handle;
    std::string name;
    std::string temporary;
};
std::vector<NewFile> new_files;

std::vector<NewFile>::iterator new_file_of(int handle) {
    return std::find_if(new_files.begin(), new_files.end(), [&](const NewFile& file) { return file.handle == handle; });
}

// Unnamed files are made only where they can be given a name again: through
// AT_EMPTY_PATH, which some kernels refuse without CAP_DAC_READ_SEARCH, or
// through the handle's entry under /proc, which then must be there.
bool unnamed_files_can_be_named() { return proc_is_there(); }

// O_TMPFILE refused because the kernel or the file system does not have it.
bool unnamed_files_unsupported(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

int create_temporary(const std::string& name, mode_t mode, std::string* temporary) {
    for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
        *temporary = temporary_name_for(name);
        int handle = open_retrying(temporary->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (handle >= 0 || errno != EEXIST) return handle;
    }
    return -1;  // errno is still EEXIST
}

// Makes sure only the mode bits decide who may read the new file: a default
// ACL of the folder hands new files an access ACL of its own.
bool remove_access_acl(int handle) {
    return fremovexattr(handle, ACCESS_ACL_NAME) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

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

// The lease-break signal: a real-time one with a handler, since the
// default, SIGIO, would end the process.
int lease_signal() {
    static const int signal_number = [] {
        struct sigaction action = {};
        action.sa_handler = count_lease_break;
        sigemptyset(&action.sa_mask);
        sigaction(SIGRTMIN, &action, nullptr);
        return static_cast<int>(SIGRTMIN);
    }();
    return signal_number;
}

std::vector<Watch>::iterator watch_of(int handle) {
    return std::find_if(watches.begin(), watches.end(), [&](const Watch& watch) { return watch.handle == handle; });
}

void stop_watching(int handle) {
    auto watch = watch_of(handle);
    if (watch == watches.end()) return;
    if (watch->leased) fcntl(handle, F_SETLEASE, F_UNLCK);
    if (watch->notify >= 0) close(watch->notify);
    watches.erase(watch);
}

bool same_look(const struct stat& before, const struct stat& after) {
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

}  // namespace

void watch_for_writers(int handle) {
    stop_watching(handle);
    Watch watch = {handle, false, lease_breaks, -1, {}, false};
    watch.leased = fcntl(handle, F_SETSIG, lease_signal()) == 0 && fcntl(handle, F_SETLEASE, F_RDLCK) == 0;
    if (!watch.leased) {
        watch.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch.notify >= 0 && inotify_add_watch(watch.notify, proc_entry(handle).c_str(), IN_MODIFY) < 0) {
            close(watch.notify);
            watch.notify = -1;
        }
        if (fstat(handle, &watch.before) != 0) watch.before.st_size = -1;
        watch.written_just_now = written_within(watch.before, RECENT_WRITE_NS);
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
    if (watch->leased) return lease_breaks != watch->breaks_at_start || fcntl(handle, F_GETLEASE) != F_RDLCK;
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

void note_out_of_memory() {
    error_number = ERR_SYSTEM;
    system_return_code = ENOMEM;
}

int error_number_for(FileOperation operation, int code) {
    return error_number_in(ERRNO_MAPPINGS, sizeof ERRNO_MAPPINGS / sizeof ERRNO_MAPPINGS[0], operation, code);
}

int open_for_reading(const char* name) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND);
    int handle = open_regular_file(name);
    if (handle < 0) return errno == 0 ? fail_with_number(ERR_ACCESS) : fail_with(FileOperation::OPEN_FOR_READING, errno);
    handle = finish_open(handle, FileOperation::OPEN_FOR_READING);
    if (handle >= 0 && !sizes_are_real(handle)) handles_without_sizes.insert(handle);
    return handle;
}

int open_generation(const char* name) {
    // A generation is a file keepgen wrote; O_NOFOLLOW keeps a link planted
    // at its name from passing for it.
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND);
    int handle = open_retrying(name, O_RDONLY | O_NOFOLLOW, 0);
    if (handle < 0) return fail_with(FileOperation::OPEN_GENERATION, errno);
    return finish_open(handle, FileOperation::OPEN_GENERATION);
}

int create_new_file(const char* name, unsigned permission_bits) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND);
    // Refused before a whole copy is made that could never get its name.
    const char* slash = std::strrchr(name, '/');
    if (std::strlen(slash != nullptr ? slash + 1 : name) > longest_name_in(folder_of(name).c_str())) {
        return fail_with(FileOperation::OPEN_FOR_WRITING, ENAMETOOLONG);
    }
    mode_t mode = permission_bits & 0666;
    std::string temporary;
    int handle = -1;
    if (unnamed_files_can_be_named()) {
        handle = open_retrying(folder_of(name).c_str(), O_TMPFILE | O_RDWR, mode);
        if (handle < 0 && !unnamed_files_unsupported(errno)) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    }
    if (handle < 0) {
        handle = create_temporary(name, mode, &temporary);
        if (handle < 0) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    }
    new_files.push_back({handle, name, temporary});
    if (!remove_access_acl(handle)) {
        int code = errno;
        discard_new_file(handle);
        return fail_with(FileOperation::OPEN_FOR_WRITING, code);
    }
    return handle;
}

int give_ownership_of(int handle, int source) {
    struct stat file, made;
    if (fstat(source, &file) != 0 || fstat(handle, &made) != 0) return fail_with(FileOperation::HANDLE, errno);
    if (made.st_uid == file.st_uid && made.st_gid == file.st_gid) return 0;
    // Only a process that may change owners gets past the first fchown; any
    // other may still give the file's group where it belongs to that group.
    if (fchown(handle, file.st_uid, file.st_gid) == 0) return 0;
    if (errno != EPERM) return fail_with(FileOperation::HANDLE, errno);
    if (made.st_gid == file.st_gid || fchown(handle, static_cast<uid_t>(-1), file.st_gid) == 0) return 0;
    if (errno != EPERM) return fail_with(FileOperation::HANDLE, errno);
    // Another group must not read what the file's own group may.
    if (fchmod(handle, made.st_mode & 07707) != 0) return fail_with(FileOperation::HANDLE, errno);
    return 0;
}

namespace {

// The ACL as the kernel stores it: a 4-byte version, then 8-byte entries of
// a 16-bit tag, 16-bit permissions and a 32-bit id, little-endian.
constexpr std::size_t ACL_HEADER = 4;
constexpr std::size_t ACL_ENTRY = 8;
constexpr unsigned ACL_USER_OBJ = 0x01;
constexpr unsigned ACL_READ_WRITE = 0x06;

void give_owner_read_write(std::vector<unsigned char>& acl) {
    for (std::size_t at = ACL_HEADER; at + ACL_ENTRY <= acl.size(); at += ACL_ENTRY) {
        unsigned tag = acl[at] | (acl[at + 1] << 8);
        if (tag == ACL_USER_OBJ) acl[at + 2] |= ACL_READ_WRITE;
    }
}

// The source's access ACL: true with it in `acl` (empty: it has none), or
// false when it cannot be told.
bool read_access_acl(int source, std::vector<unsigned char>* acl) {
    for (;;) {
        ssize_t size = fgetxattr(source, ACCESS_ACL_NAME, nullptr, 0);
        if (size < 0) return errno == ENODATA || errno == EOPNOTSUPP;
        acl->resize(static_cast<std::size_t>(size));
        ssize_t got = fgetxattr(source, ACCESS_ACL_NAME, acl->data(), acl->size());
        if (got >= 0) {
            acl->resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;  // grown meanwhile: ask again
    }
}

}  // namespace

int copy_access_acl(int handle, int source) {
    std::vector<unsigned char> acl;
    bool known = read_access_acl(source, &acl);
    if (known && acl.empty()) return 0;
    if (known) {
        give_owner_read_write(acl);
        if (fsetxattr(handle, ACCESS_ACL_NAME, acl.data(), acl.size(), 0) == 0) return 0;
    }
    struct stat status;
    if (fstat(handle, &status) != 0 || fchmod(handle, status.st_mode & 07700) != 0) {
        return fail_with(FileOperation::HANDLE, errno);
    }
    return 0;
}

int link_new_file(int handle) {
    auto file = new_file_of(handle);
    if (file == new_files.end()) return fail_with_number(ERR_BAD_HANDLE);
    const char* name = file->name.c_str();
    bool named;
    if (file->temporary.empty()) {
        named = linkat(handle, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0;
        if (!named && errno == ENOENT) {
            named = linkat(AT_FDCWD, proc_entry(handle).c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
        }
    } else {
        named = move_without_replacing(file->temporary.c_str(), name) == 0;
    }
    if (!named) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    note_changed_folder(name);
    new_files.erase(file);
    return 0;
}

int replace_with_new_file(int handle) {
    auto file = new_file_of(handle);
    if (file == new_files.end()) return fail_with_number(ERR_BAD_HANDLE);
    // An unnamed file first gets a temporary name beside the file, which
    // rename(2) then moves over it in one step.
    if (file->temporary.empty()) {
        std::string temporary;
        bool named = false;
        for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES && !named; ++attempt) {
            temporary = temporary_name_for(file->name);
            named = linkat(handle, "", AT_FDCWD, temporary.c_str(), AT_EMPTY_PATH) == 0;
            if (!named && errno == ENOENT) {
                named = linkat(AT_FDCWD, proc_entry(handle).c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
            }
            if (!named && errno != EEXIST) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
        }
        if (!named) return fail_with(FileOperation::OPEN_FOR_WRITING, EEXIST);
        file->temporary = temporary;
    }
    if (rename(file->temporary.c_str(), file->name.c_str()) != 0) return fail_with(FileOperation::RENAME, errno);
    note_changed_folder(file->name.c_str());
    new_files.erase(file);
    return 0;
}

int set_permission_bits(int handle, unsigned bits) {
    if (fchmod(handle, static_cast<mode_t>(bits & 07777)) != 0) return fail_with(FileOperation::HANDLE, errno);
    return 0;
}

int open_for_rewriting(const char* name) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND);
    int handle = open_retrying(name, O_RDWR | O_NOFOLLOW, 0);
    if (handle < 0) return fail_with(FileOperation::OPEN_FOR_READING, errno);
    return lock_regular_file(handle, FileOperation::OPEN_FOR_READING, true);
}

void discard_new_file(int handle) {
    int kept_number = error_number;
    int kept_code = system_return_code;
    auto file = new_file_of(handle);
    if (file != new_files.end()) {
        if (!file->temporary.empty()) unlink(file->temporary.c_str());
        new_files.erase(file);
    }
    close(handle);
    error_number = kept_number;
    system_return_code = kept_code;
}

long read_block(int handle, void* buffer, unsigned count) {
    for (;;) {
        ssize_t got = read(handle, buffer, count);
        if (got >= 0) return got;
        if (errno != EINTR) return fail_with(FileOperation::HANDLE, errno);
    }
}

long read_full_block_at(int handle, void* buffer, unsigned count, long long offset) {
    unsigned filled = 0;
    while (filled < count) {
        ssize_t got = pread(handle, static_cast<char*>(buffer) + filled, count - filled, offset + filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail_with(FileOperation::HANDLE, errno);
        if (got == 0) break;
        filled += static_cast<unsigned>(got);
    }
    return filled;
}

long read_full_block(int handle, void* buffer, unsigned count) {
    unsigned filled = 0;
    while (filled < count) {
        long got = read_block(handle, static_cast<char*>(buffer) + filled, count - filled);
        if (got < 0) return -1;
        if (got == 0) break;
        filled += static_cast<unsigned>(got);
    }
    return filled;
}

long write_block_at(int handle, const void* buffer, unsigned count, long long offset) {
    for (;;) {
        ssize_t put = pwrite(handle, buffer, count, offset);
        if (put == static_cast<ssize_t>(count)) return put;
        if (put >= 0) return fail_with_number(ERR_SHORT_WRITE);
        if (errno != EINTR) return fail_with(FileOperation::HANDLE, errno);
    }
}

int clone_file(int handle, int source) {
    if (handles_without_sizes.count(source) != 0) return 0;
    while (ioctl(handle, FICLONE, source) != 0) {
        if (errno == EINTR) continue;
        // The file systems (or the pair of them) cannot share extents.
        if (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY || errno == EPERM) return 0;
        return fail_with(FileOperation::HANDLE, errno);
    }
    return 1;
}

int copy_in_kernel(int handle, int source, long long count, long long* copied) {
    if (handles_without_sizes.count(source) != 0) return 0;
    for (;;) {
        ssize_t done = copy_file_range(source, nullptr, handle, nullptr, static_cast<size_t>(count), 0);
        if (done >= 0) {
            *copied = done;
            return 1;
        }
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return 0;
        return fail_with(FileOperation::HANDLE, errno);
    }
}

long long real_file_size(int handle) {
    if (handles_without_sizes.count(handle) != 0) return -1;
    struct stat status;
    if (fstat(handle, &status) != 0) return fail_with(FileOperation::HANDLE, errno);
    return status.st_size;
}

bool may_have_holes(int handle) {
    if (handles_without_sizes.count(handle) != 0) return false;
    struct stat status;
    return fstat(handle, &status) == 0 && static_cast<long long>(status.st_blocks) * 512 < status.st_size;
}

bool has_allocated_blocks(int handle) {
    struct stat status;
    return fstat(handle, &status) != 0 || status.st_blocks > 0;
}

int next_data_range(int handle, long long offset, long long* start, long long* end) {
    // SEEK_DATA and SEEK_HOLE move the position, which a copy that falls
    // back to reading block by block still needs where it was.
    off_t here = lseek(handle, 0, SEEK_CUR);
    if (here < 0) return fail_with(FileOperation::HANDLE, errno);
    off_t data = lseek(handle, offset, SEEK_DATA);
    int code = errno;
    off_t hole = data < 0 ? -1 : lseek(handle, data, SEEK_HOLE);
    if (data >= 0 && hole < 0) code = errno;
    if (lseek(handle, here, SEEK_SET) < 0) return fail_with(FileOperation::HANDLE, errno);
    if (data < 0 && code == ENXIO) return 0;
    if (data < 0 && code == EINVAL) return 2;
    if (data < 0 || hole < 0) return fail_with(FileOperation::HANDLE, code);
    *start = data;
    *end = hole;
    return 1;
}

int set_file_size(int handle, long long size) {
    while (ftruncate(handle, size) != 0) {
        if (errno != EINTR) return fail_with(FileOperation::HANDLE, errno);
    }
    return 0;
}

namespace {

// The extents of the whole file, or false when they cannot be told (or are
// too many to be worth it).
bool extent_map(int handle, bool place_first, std::vector<fiemap_extent>* extents) {
    constexpr unsigned MOST_EXTENTS = 4096;
    struct fiemap head = {};
    head.fm_length = FIEMAP_MAX_OFFSET;
    head.fm_flags = place_first ? FIEMAP_FLAG_SYNC : 0;
    if (ioctl(handle, FS_IOC_FIEMAP, &head) != 0) return false;
    unsigned count = head.fm_mapped_extents;
    if (count == 0 || count > MOST_EXTENTS) return false;
    std::vector<unsigned char> room(sizeof(struct fiemap) + count * sizeof(struct fiemap_extent));
    struct fiemap* map = reinterpret_cast<struct fiemap*>(room.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = head.fm_flags;
    map->fm_extent_count = count;
    if (ioctl(handle, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
    extents->assign(map->fm_extents, map->fm_extents + map->fm_mapped_extents);
    // A map that ends before its last extent is not the whole file.
    return (extents->back().fe_flags & FIEMAP_EXTENT_LAST) != 0;
}

// Every extent shared, in the same place, of the same length, and of no kind
// whose bytes are not simply those on the disk.
bool same_shared_extents(const std::vector<fiemap_extent>& first, const std::vector<fiemap_extent>& second) {
    constexpr unsigned PLAIN = FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_MERGED;
    if (first.size() != second.size()) return false;
    for (std::size_t index = 0; index < first.size(); ++index) {
        const fiemap_extent& one = first[index];
        const fiemap_extent& other = second[index];
        if ((one.fe_flags & FIEMAP_EXTENT_SHARED) == 0 || (other.fe_flags & FIEMAP_EXTENT_SHARED) == 0) return false;
        if ((one.fe_flags & ~PLAIN) != 0 || (other.fe_flags & ~PLAIN) != 0) return false;
        if (one.fe_logical != other.fe_logical || one.fe_physical != other.fe_physical ||
            one.fe_length != other.fe_length) {
            return false;
        }
    }
    return true;
}

bool same_places(int first, int second, bool place_first) {
    std::vector<fiemap_extent> one, other;
    return extent_map(first, place_first, &one) && extent_map(second, place_first, &other) &&
           same_shared_extents(one, other);
}

}  // namespace

bool share_every_extent(int first, int second) {
    long long first_size = real_file_size(first);
    if (first_size <= 0 || first_size != real_file_size(second)) return false;
    // Asked first without placing delayed data, which would write back a
    // freshly written file; only a map that says "same" is asked again with
    // the data placed, since an edit not yet placed can still show the old
    // shared extent.
    return same_places(first, second, false) && same_places(first, second, true);
}

long write_block(int handle, const void* buffer, unsigned count) {
    for (;;) {
        ssize_t put = write(handle, buffer, count);
        if (put == static_cast<ssize_t>(count)) return put;
        if (put >= 0) return fail_with_number(ERR_SHORT_WRITE);
        if (errno != EINTR) return fail_with(FileOperation::HANDLE, errno);
    }
}

int at_end_of_file(int handle) {
    if (handles_without_sizes.count(handle) != 0) return 0;
    // Only regular files are ever open here, so the end is the file's size:
    // two requests per test, and the position never moves.
    off_t here = lseek(handle, 0, SEEK_CUR);
    if (here < 0) return fail_with(FileOperation::HANDLE, errno);
    struct stat status;
    if (fstat(handle, &status) != 0) return fail_with(FileOperation::HANDLE, errno);
    return here >= status.st_size ? 1 : 0;
}

int permission_bits(int handle) {
    struct stat status;
    if (fstat(handle, &status) != 0) return fail_with(FileOperation::HANDLE, errno);
    return static_cast<int>(status.st_mode & 07777);
}

int start_writeback(int handle) {
    if (sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return fail_with(FileOperation::HANDLE, errno);
    return 0;
}

int flush_file(int handle) {
    while (fdatasync(handle) != 0) {
        if (errno != EINTR) return fail_with(FileOperation::HANDLE, errno);
    }
    return 0;
}

int close_file(int handle) {
    handles_without_sizes.erase(handle);
    stop_watching(handle);
    // Linux releases the handle even when close reports an error, so a
    // retry could close a handle that someone else has been given since.
    if (close(handle) != 0) return fail_with_number(ERR_BAD_HANDLE);
    return 0;
}

int erase_file(const char* name) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND);
    if (unlink(name) != 0) return fail_with(FileOperation::ERASE, errno);
    note_changed_folder(name);
    return 0;
}

int rename_file(const char* old_name, const char* new_name) {
    if (old_name[0] == '\0' || new_name[0] == '\0') return fail_with_number(ERR_NOT_FOUND, 1);
    // Refused before anything moves, also when the old name is missing.
    struct stat status;
    if (lstat(new_name, &status) == 0) return fail_with_number(ERR_ACCESS, 1);
    if (move_without_replacing(old_name, new_name) != 0) return fail_with(FileOperation::RENAME, errno, 1);
    note_changed_folder(old_name);
    note_changed_folder(new_name);
    return 0;
}

int move_aside(const char* name, std::string* aside) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND, 1);
    for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
        std::string temporary = temporary_name_for(name);
        if (move_without_replacing(name, temporary.c_str()) == 0) {
            note_changed_folder(name);
            *aside = temporary;
            return 0;
        }
        if (errno != EEXIST) break;
    }
    return fail_with(FileOperation::RENAME, errno, 1);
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

std::string file_identity(const char* name, bool follow, unsigned long* links) {
    struct stat status;
    if ((follow ? stat(name, &status) : lstat(name, &status)) != 0) return "";
    if (links != nullptr) *links = static_cast<unsigned long>(status.st_nlink);
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

EntryKind entry_kind(const char* name) {
    struct stat status;
    if (lstat(name, &status) != 0) return EntryKind::MISSING;
    if (S_ISREG(status.st_mode)) return EntryKind::REGULAR_FILE;
    if (S_ISLNK(status.st_mode)) return EntryKind::SYMBOLIC_LINK;
    if (S_ISDIR(status.st_mode)) return EntryKind::FOLDER;
    return EntryKind::OTHER;
}

bool entry_size_and_time(const char* name, long long* size, long long* modified) {
    struct stat status;
    if (lstat(name, &status) != 0) return false;
    *size = static_cast<long long>(status.st_size);
    *modified = static_cast<long long>(status.st_mtime);
    return true;
}

int names_in_folder(const char* folder, std::vector<std::string>* names) {
    DIR* entries = opendir(folder);
    if (entries == nullptr) return fail_with(FileOperation::OPEN_FOR_READING, errno);
    while (dirent* entry = readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names->push_back(entry->d_name);
    }
    closedir(entries);
    return 0;
}

namespace {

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
