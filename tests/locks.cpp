/*
 * Takes file locks without waiting, and holds one in a forked child so that it is another
 * process's lock. The child reports through one pipe whether it was granted, then blocks on a
 * second until the destructor closes that pipe's writing end.
 */
#include "tests/locks.h"

#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

const char* lock_name(Lock lock) {
    // Indexed by the enum's value, so in its order: OFD_READ is 4, "OFD read".
    const char* names[] = {"flock -s", "flock -x", "POSIX read", "lockf", "OFD read", "OFD write"};
    return names[static_cast<int>(lock)];
}

bool take_lock(const std::string& name, Lock lock) {
    bool writing = lock == Lock::POSIX_WRITE || lock == Lock::OFD_WRITE || lock == Lock::FLOCK_EXCLUSIVE;
    int handle = open(name.c_str(), writing ? O_RDWR : O_RDONLY);
    if (handle < 0) return false;
    // Zero start and length cover the whole file; OFD requests also need l_pid zero.
    struct flock record = {};
    record.l_whence = SEEK_SET;
    switch (lock) {
    case Lock::FLOCK_SHARED: return flock(handle, LOCK_SH | LOCK_NB) == 0;
    case Lock::FLOCK_EXCLUSIVE: return flock(handle, LOCK_EX | LOCK_NB) == 0;
    case Lock::POSIX_READ: record.l_type = F_RDLCK; return fcntl(handle, F_SETLK, &record) == 0;
    case Lock::POSIX_WRITE: return lockf(handle, F_TLOCK, 0) == 0;
    case Lock::OFD_READ: record.l_type = F_RDLCK; return fcntl(handle, F_OFD_SETLK, &record) == 0;
    case Lock::OFD_WRITE: record.l_type = F_WRLCK; return fcntl(handle, F_OFD_SETLK, &record) == 0;
    }
    return false;
}

LockHolder::LockHolder(const std::string& name, Lock lock) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child_ = fork();
    if (child_ == 0) {
        close(ready[0]);
        // Left open, the child's own copy would keep its read below from ever ending.
        close(release_[1]);
        char granted = take_lock(name, lock) ? 'y' : 'n';
        if (write(ready[1], &granted, 1) != 1) _exit(1);
        char ignored;
        while (read(release_[0], &ignored, 1) > 0) {
        }
        _exit(0);
    }
    // Now a child that dies unreported ends the read below, leaving 'n'.
    close(ready[1]);
    close(release_[0]);
    char granted = 'n';
    if (read(ready[0], &granted, 1) != 1) granted = 'n';
    close(ready[0]);
    granted_ = granted == 'y';
}

LockHolder::~LockHolder() {
    close(release_[1]);
    // Once the child is reaped, its lock is gone.
    waitpid(child_, nullptr, 0);
}
