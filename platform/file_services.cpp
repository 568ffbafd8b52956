#include "platform/file_services.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

int error_number = 0;
int system_return_code = 0;

namespace {

// What an errno value means for each kind of operation. 0 in a column: the
// value is not expected there and counts as ERR_SYSTEM.
struct ErrnoMapping {
    int code;
    int for_reading;
    int for_writing;
    int for_erase;
    int for_rename;
    int for_handle;
};

// ENAMETOOLONG is "name exceeds range": a system error for the opens but
// "not found" for erase and rename. EAGAIN is the answer to a conflicting
// lock. ENXIO comes from opening a FIFO without a reader or a device that is
// not there: both are "not a regular file". ELOOP at open_for_writing is the
// refused symbolic link.
constexpr ErrnoMapping ERRNO_MAPPINGS[] = {
    {ENOENT,       ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ENOTDIR,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ENAMETOOLONG, ERR_SYSTEM,         ERR_SYSTEM,         ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {EACCES,       ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    ERR_ACCESS,       0},
    {EPERM,        ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    ERR_ACCESS,       0},
    {EROFS,        ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    ERR_ACCESS,       0},
    {EAGAIN,       ERR_ACCESS,         ERR_ACCESS,         0,             0,                0},
    {EBUSY,        ERR_ACCESS,         ERR_ACCESS,         ERR_IN_USE,    ERR_IN_USE,       0},
    {ETXTBSY,      ERR_ACCESS,         ERR_ACCESS,         ERR_IN_USE,    ERR_IN_USE,       0},
    {ENOSPC,       ERR_ACCESS,         ERR_ACCESS,         0,             0,                0},
    {EDQUOT,       ERR_ACCESS,         ERR_ACCESS,         0,             0,                0},
    {EISDIR,       ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    0,                0},
    {ENXIO,        ERR_ACCESS,         ERR_ACCESS,         0,             0,                0},
    {ELOOP,        ERR_NOT_FOUND,      ERR_ACCESS,         ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {EMFILE,       ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, 0,             0,                0},
    {ENFILE,       ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, 0,             0,                0},
    {EEXIST,       0,                  0,                  0,             ERR_ACCESS,       0},
    {ENOTEMPTY,    0,                  0,                  0,             ERR_ACCESS,       0},
    {EXDEV,        0,                  0,                  0,             ERR_CROSS_DEVICE, 0},
    {EBADF,        0,                  0,                  0,             0,                ERR_BAD_HANDLE},
};

int column(const ErrnoMapping& row, FileOperation operation) {
    switch (operation) {
    case FileOperation::OPEN_FOR_READING: return row.for_reading;
    case FileOperation::OPEN_FOR_WRITING: return row.for_writing;
    case FileOperation::ERASE: return row.for_erase;
    case FileOperation::RENAME: return row.for_rename;
    case FileOperation::HANDLE: return row.for_handle;
    }
    return 0;
}

// Stores the error number for `code` and returns `result`, so that a
// failing path can end with `return fail(...)`.
int fail_with(FileOperation operation, int code, int result = -1) {
    error_number = error_number_for(operation, code);
    if (error_number == ERR_SYSTEM) system_return_code = code;
    return result;
}

int fail_with_number(int number, int result = -1) {
    error_number = number;
    return result;
}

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

// Takes both lock families on the whole file without waiting: flock(2)
// locks and open-file-description record locks do not see each other, and
// writers use either. OFD locks stay with this handle alone, unlike
// process-associated locks, which any close in the process would drop.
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

// The shared steps of both opens once open(2) has given a handle: refuse
// anything but a regular file, make the handle blocking, lock it.
// Returns the handle, or -1 with the error number set and the handle closed.
int finish_open(int handle, FileOperation operation, struct stat* status) {
    if (fstat(handle, status) != 0) {
        int code = errno;
        close(handle);
        return fail_with(operation, code);
    }
    if (!S_ISREG(status->st_mode)) {
        close(handle);
        return fail_with_number(ERR_ACCESS);
    }
    int flags = fcntl(handle, F_GETFL);
    if (flags < 0 || fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        !lock_whole_file(handle, operation == FileOperation::OPEN_FOR_WRITING)) {
        int code = errno;
        close(handle);
        return fail_with(operation, code);
    }
    return handle;
}

}  // namespace

int error_number_for(FileOperation operation, int code) {
    for (const ErrnoMapping& row : ERRNO_MAPPINGS) {
        if (row.code == code) {
            int number = column(row, operation);
            return number != 0 ? number : ERR_SYSTEM;
        }
    }
    return ERR_SYSTEM;
}

int open_for_reading(const char* name) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND);
    int handle = open_retrying(name, O_RDONLY, 0);
    if (handle < 0) return fail_with(FileOperation::OPEN_FOR_READING, errno);
    struct stat status;
    return finish_open(handle, FileOperation::OPEN_FOR_READING, &status);
}

int open_for_writing(const char* name, unsigned permission_bits) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND);
    mode_t mode = permission_bits & 0666;
    // Created exclusively, so that a file this open made can be removed
    // again when the open fails after all: an empty file left behind would
    // pass for a generation.
    bool created = true;
    int handle = open_retrying(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (handle < 0 && errno == EEXIST) {
        created = false;
        handle = open_retrying(name, O_WRONLY | O_NOFOLLOW, mode);
    }
    if (handle < 0) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    struct stat status;
    if (finish_open(handle, FileOperation::OPEN_FOR_WRITING, &status) < 0) {
        if (created) unlink(name);
        return -1;
    }

    // The file may have existed: it must not stay more open to group and
    // others than a new one would be, nor keep bytes of its old content.
    mode_t kept = status.st_mode & 07777 & ~(077 & ~mode);
    bool narrowed = kept == (status.st_mode & 07777) || fchmod(handle, kept) == 0;
    if (!narrowed || (status.st_size != 0 && ftruncate(handle, 0) != 0)) {
        int code = errno;
        close(handle);
        return fail_with(FileOperation::OPEN_FOR_WRITING, code);
    }
    return handle;
}

long read_block(int handle, void* buffer, unsigned count) {
    for (;;) {
        ssize_t got = read(handle, buffer, count);
        if (got >= 0) return got;
        if (errno != EINTR) return fail_with(FileOperation::HANDLE, errno);
    }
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
    // Linux releases the handle even when close reports an error, so a
    // retry could close a handle that someone else has been given since.
    if (close(handle) != 0) return fail_with_number(ERR_BAD_HANDLE);
    return 0;
}

int erase_file(const char* name) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND);
    if (unlink(name) != 0) return fail_with(FileOperation::ERASE, errno);
    return 0;
}

namespace {

// The move for file systems without RENAME_NOREPLACE: a hard link cannot
// replace an existing name either. Where hard links are not supported
// either, a plain rename after the caller's existence test is the best left.
int move_without_noreplace(const char* old_name, const char* new_name) {
    if (link(old_name, new_name) == 0) {
        if (unlink(old_name) == 0) return 0;
        int code = errno;
        unlink(new_name);
        return fail_with(FileOperation::RENAME, code, 1);
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return fail_with(FileOperation::RENAME, errno, 1);
    if (rename(old_name, new_name) != 0) return fail_with(FileOperation::RENAME, errno, 1);
    return 0;
}

}  // namespace

int rename_file(const char* old_name, const char* new_name) {
    if (old_name[0] == '\0' || new_name[0] == '\0') return fail_with_number(ERR_NOT_FOUND, 1);
    // Refused before anything moves, also when the old name is missing.
    struct stat status;
    if (lstat(new_name, &status) == 0) return fail_with_number(ERR_ACCESS, 1);
    if (renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EINVAL || errno == ENOSYS) return move_without_noreplace(old_name, new_name);
    return fail_with(FileOperation::RENAME, errno, 1);
}
