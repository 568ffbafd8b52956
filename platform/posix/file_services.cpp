#include "platform/file_services.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/error_mapping.h"
#include "platform/posix/posix_files.h"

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

}  // namespace

int open_retrying(const char* name, int flags, mode_t mode) { return openat_retrying(AT_FDCWD, name, flags, mode); }

// The handle's entry under /proc, through which its file can be named or
// opened again.
std::string proc_entry(int handle) { return "/proc/self/fd/" + std::to_string(handle); }

bool proc_is_there() {
    // Asked once a process: /proc is there for the whole run or not at all.
    static const bool there = access("/proc/self/fd", X_OK) == 0;
    return there;
}

int openat_retrying(int folder, const char* name, int flags, mode_t mode) {
    for (;;) {
        int handle = openat(folder, name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
        if (handle >= 0) return handle;
        if (errno == EINTR) continue;
        if (errno == EMFILE && raise_file_limit()) continue;
        return -1;
    }
}

// Where the file system has no RENAME_NOREPLACE, a hard link, which cannot
// replace a name either, then the unlink; where it has no hard links
// either, a plain rename after a look for the name is the best left.
int move_without_replacing_at(int folder, const char* old_name, const char* new_name) {
    if (renameat2(folder, old_name, folder, new_name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (linkat(folder, old_name, folder, new_name, 0) == 0) {
        if (unlinkat(folder, old_name, 0) == 0) return 0;
        int code = errno;
        unlinkat(folder, new_name, 0);
        errno = code;
        return -1;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return -1;
    struct stat status;
    if (fstatat(folder, new_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(folder, old_name, folder, new_name);
}

void note_out_of_memory() {
    error_number = ERR_SYSTEM;
    system_return_code = ENOMEM;
}

int error_number_for(FileOperation operation, int code) {
    return error_number_in(ERRNO_MAPPINGS, sizeof ERRNO_MAPPINGS / sizeof ERRNO_MAPPINGS[0], operation, code);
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

long read_block_in_memory_at(int handle, void* buffer, unsigned count, long long offset) {
    iovec block = {buffer, count};
    for (;;) {
        ssize_t got = preadv2(handle, &block, 1, offset, RWF_NOWAIT);
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN: not in memory; EOPNOTSUPP and others: the system cannot
        // tell, or the read fails, as the usual read will say.
        return got == static_cast<ssize_t>(count) ? got : NOT_IN_MEMORY;
    }
}

void read_ahead(int handle, long long offset, long long length) {
    posix_fadvise(handle, offset, length, POSIX_FADV_WILLNEED);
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

long long file_size(int handle) {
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

int rewind_file(int handle) {
    if (lseek(handle, 0, SEEK_SET) < 0) return fail_with(FileOperation::HANDLE, errno);
    return 0;
}
