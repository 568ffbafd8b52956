// Locks that other processes hold on files, for tests of sharing.
#pragma once

#include <string>
#include <sys/types.h>

// The lock another process may hold on a file.
enum class Lock { FLOCK_SHARED, FLOCK_EXCLUSIVE, POSIX_READ, POSIX_WRITE, OFD_READ, OFD_WRITE };

const char* lock_name(Lock lock);

// Tries to take `lock` on `name` without waiting: true when granted. The
// handle stays open (and the lock held) until the process ends.
bool take_lock(const std::string& name, Lock lock);

// Another process that holds a lock on a file for as long as this object lives.
class LockHolder {
public:
    LockHolder(const std::string& name, Lock lock);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool granted() const { return granted_; }

private:
    pid_t child_;
    int release_[2];
    bool granted_ = false;
};
