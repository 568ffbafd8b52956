#include "platform/file_services.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform/error_mapping.h"
#include "platform/folders.h"
#include "platform/history_services.h"
#include "platform/posix/posix_files.h"
#include "platform/temporary_names.h"

namespace {

// ENAMETOOLONG is "not found" everywhere: a generation whose name is too
// long for the file system is one that does not exist, so that a long
// stem limits its own set rather than ending the run. EAGAIN is the answer
// to a conflicting lock. ENXIO comes from opening a FIFO without a reader or a device that is
// not there: both are "not a regular file". ELOOP is a loop of links for the
// file itself, but a refused link where a generation or a new file must be
// no link at all. EEXIST for a new file is a name already taken. A full
// disk, a quota or the file size limit met by a write or a copy is the disk
// taking less than was asked (45), whose text names them.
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
    {ENOSPC,       ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         0,             0,                ERR_SHORT_WRITE},
    {EDQUOT,       ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         0,             0,                ERR_SHORT_WRITE},
    {EISDIR,       ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    0,                0},
    {ENXIO,        ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         0,             0,                0},
    {ELOOP,        ERR_NOT_FOUND,      ERR_ACCESS,         ERR_ACCESS,         ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {EMFILE,       ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, 0,             0,                0},
    {ENFILE,       ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, 0,             0,                0},
    {EEXIST,       0,                  0,                  ERR_ACCESS,         0,             ERR_ACCESS,       0},
    {ENOTEMPTY,    0,                  0,                  0,                  0,             ERR_ACCESS,       0},
    {EXDEV,        0,                  0,                  0,                  0,             ERR_CROSS_DEVICE, 0},
    {EBADF,        0,                  0,                  0,                  0,             0,                ERR_BAD_HANDLE},
    {EFBIG,        0,                  0,                  0,                  0,             0,                ERR_SHORT_WRITE},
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

// Once open(2) has given a handle whose status is `status`: refuse anything
// but a regular file and take the locks (shared or exclusive). The handle
// stays without blocking, which a regular file's reads and writes do not
// heed. Returns the handle, or -1 with the error number set and the handle
// closed.
int lock_regular_file(int handle, const struct stat& status, FileOperation operation, bool exclusive) {
    if (!S_ISREG(status.st_mode)) {
        close(handle);
        return fail_with_number(ERR_ACCESS);
    }
    if (!lock_whole_file(handle, exclusive)) {
        int code = errno;
        close(handle);
        return fail_with(operation, code);
    }
    return handle;
}

// The status of a handle just opened: true, or false with the handle closed
// and the error number set.
bool status_of_new_handle(int handle, FileOperation operation, struct stat* status) {
    if (fstat(handle, status) == 0) return true;
    int code = errno;
    close(handle);
    fail_with(operation, code);
    return false;
}

// configfs has no name in <linux/magic.h>.
constexpr unsigned long CONFIGFS_MAGIC = 0x62656570;

// Whether the sizes of the files on the device are real: asked once for
// each device, as the files of a run mostly share one.
bool sizes_are_real(int handle, dev_t device) {
    static dev_t asked = 0;
    static bool answer = true;
    static bool known = false;
    if (known && asked == device) return answer;
    struct statfs system;
    if (fstatfs(handle, &system) != 0) return true;
    switch (static_cast<unsigned long>(system.f_type)) {
    case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEBUGFS_MAGIC: case TRACEFS_MAGIC: case SECURITYFS_MAGIC:
    case CONFIGFS_MAGIC: case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC: case EFIVARFS_MAGIC:
        answer = false;
        break;
    default:
        answer = true;
    }
    asked = device;
    known = true;
    return answer;
}

// A file of at most this many bytes is read at once, without asking the
// system for hints or extent maps, which cost more than its reading.
constexpr long long SMALL_FILE = 64LL * 1024;

// What is known of each open file from its open: whether its size tells its
// content, and that size.
struct OpenFile {
    bool size_real;
    long long size;
};
std::map<int, OpenFile> open_files;

// The reading opens' last step: what is known of the file, its read-ahead,
// and its locks. Returns the handle, or -1.
int finish_open(int handle, const struct stat& status, FileOperation operation) {
    handle = lock_regular_file(handle, status, operation, false);
    if (handle < 0) return -1;
    bool real = sizes_are_real(handle, status.st_dev);
    open_files[handle] = OpenFile{real, static_cast<long long>(status.st_size)};
    // Read from start to end: a larger read-ahead helps most when the file
    // and its generation are read in turns from a disk.
    if (!real || status.st_size > SMALL_FILE) posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
    return handle;
}

// The last look at a name without following a link (file_identity), which
// an open of the same name just after may take for its own.
struct Look {
    std::string name;
    struct stat status;
};
Look last_look;

// Opens `name` for reading without a look of its own, where the last look
// at that very name found a regular file there: the name is opened without
// following a link and without blocking, and the file must be the one
// looked at. -1 (errno 0) where that cannot be done.
int open_looked_at(const char* name, struct stat* status) {
    bool looked = last_look.name == name && S_ISREG(last_look.status.st_mode);
    struct stat looked_at = last_look.status;
    last_look.name.clear();
    if (!looked) {
        errno = 0;
        return -1;
    }
    int handle = open_retrying(name, O_RDONLY | O_NOFOLLOW, 0);
    if (handle < 0) {
        errno = 0;
        return -1;
    }
    if (fstat(handle, status) != 0 || !S_ISREG(status->st_mode) || status->st_dev != looked_at.st_dev ||
        status->st_ino != looked_at.st_ino) {
        close(handle);
        errno = 0;
        return -1;
    }
    return handle;
}

// Opens the file that `name` leads to for reading only when it is a regular
// file: opening a device or a FIFO can have effects of its own (a tape
// rewinds, a watchdog arms, a writer is let go). The type is looked at on
// an O_PATH handle first, and the file is then opened through that
// handle's entry under /proc, so that the name cannot be pointed elsewhere
// in between; or, where the name was looked at just before and held a
// regular file, it is opened as that look found it. Its status goes in
// `status`. -1 with errno set, or with errno 0 for a file that is not
// regular.
int open_regular_file(const char* name, struct stat* status) {
    int looked = open_looked_at(name, status);
    if (looked >= 0) return looked;
    int path = open_retrying(name, O_PATH, 0);
    if (path < 0) return -1;
    int handle = -1;
    if (fstat(path, status) != 0) {
        handle = -1;
    } else if (!S_ISREG(status->st_mode)) {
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

}  // namespace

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

// The handle's entry under /proc, through which its file can be named or
// opened again.
std::string proc_entry(int handle) { return "/proc/self/fd/" + std::to_string(handle); }

bool proc_is_there() {
    static const bool there = access("/proc/self/fd", X_OK) == 0;
    return there;
}

// The folder part of a name: up to its last '/', "." when it has none.
std::string folder_of(const std::string& name) {
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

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

bool size_is_real(int handle) {
    auto file = open_files.find(handle);
    return file == open_files.end() || file->second.size_real;
}

void forget_handle(int handle) { open_files.erase(handle); }

long long size_at_open(int handle) {
    auto file = open_files.find(handle);
    return file != open_files.end() && file->second.size_real ? file->second.size : -1;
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
    struct stat status;
    int handle = open_regular_file(name, &status);
    if (handle < 0) return errno == 0 ? fail_with_number(ERR_ACCESS) : fail_with(FileOperation::OPEN_FOR_READING, errno);
    return finish_open(handle, status, FileOperation::OPEN_FOR_READING);
}

namespace {

// Opens `name` with `flags` without following a link there: the handle
// with its status, or -1 with the error number set.
int open_not_following(const char* name, int flags, FileOperation operation, struct stat* status) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND);
    int handle = open_retrying(name, flags | O_NOFOLLOW, 0);
    if (handle < 0) return fail_with(operation, errno);
    return status_of_new_handle(handle, operation, status) ? handle : -1;
}

}  // namespace

int open_generation(const char* name) {
    // A generation is a file keepgen wrote; O_NOFOLLOW keeps a link planted
    // at its name from passing for it.
    struct stat status;
    int handle = open_not_following(name, O_RDONLY, FileOperation::OPEN_GENERATION, &status);
    return handle < 0 ? -1 : finish_open(handle, status, FileOperation::OPEN_GENERATION);
}

int open_for_rewriting(const char* name) {
    struct stat status;
    int handle = open_not_following(name, O_RDWR, FileOperation::OPEN_FOR_READING, &status);
    return handle < 0 ? -1 : lock_regular_file(handle, status, FileOperation::OPEN_FOR_READING, true);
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

long long real_file_size(int handle) {
    if (!size_is_real(handle)) return -1;
    struct stat status;
    if (fstat(handle, &status) != 0) return fail_with(FileOperation::HANDLE, errno);
    return status.st_size;
}

int set_file_size(int handle, long long size) {
    while (ftruncate(handle, size) != 0) {
        if (errno != EINTR) return fail_with(FileOperation::HANDLE, errno);
    }
    return 0;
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
    if (!size_is_real(handle)) return 0;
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
    forget_handle(handle);
    stop_watching(handle);
    forget_folder(handle);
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

int move_aside(const char* name, const std::string& tag, std::string* aside) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND, 1);
    NameTry moved = make_under_temporary_name(
        name, tag, longest_name_in(folder_of(name).c_str()),
        [&](const std::string& tried) { return name_try(move_without_replacing(name, tried.c_str()) == 0); }, aside);
    if (moved != NameTry::MADE) return fail_with(FileOperation::RENAME, errno, 1);
    note_changed_folder(name);
    return 0;
}

std::string file_identity(const char* name, bool follow, unsigned long* links) {
    struct stat status;
    if ((follow ? stat(name, &status) : lstat(name, &status)) != 0) return "";
    if (!follow) last_look = Look{name, status};
    if (links != nullptr) *links = static_cast<unsigned long>(status.st_nlink);
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

bool is_single_named_file(const char* name) {
    struct stat status;
    if (lstat(name, &status) != 0) return false;
    last_look = Look{name, status};
    return S_ISREG(status.st_mode) && status.st_nlink < 2;
}

int probe_generation(const char* name) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND, 0);
    struct stat status;
    if (lstat(name, &status) != 0) {
        int code = errno;
        fail_with(FileOperation::OPEN_GENERATION, code);
        return error_number == ERR_NOT_FOUND ? 0 : -1;
    }
    return S_ISREG(status.st_mode) ? 1 : fail_with_number(ERR_ACCESS);
}

unsigned long long file_number_of(int handle) {
    struct stat status;
    return fstat(handle, &status) == 0 ? static_cast<unsigned long long>(status.st_ino) : 0;
}

unsigned long long file_number_at(const char* name, bool follow) {
    struct stat status;
    int found = follow ? stat(name, &status) : lstat(name, &status);
    return found == 0 ? static_cast<unsigned long long>(status.st_ino) : 0;
}

int rewind_file(int handle) {
    if (lseek(handle, 0, SEEK_SET) < 0) return fail_with(FileOperation::HANDLE, errno);
    return 0;
}
