#include "platform/names_at.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/posix/posix_files.h"
#include "platform/temporary_names.h"
#include "platform/writer_watch.h"

namespace {

// The number's decimal digits into `text`, in the room it has (a look at
// each file sets two: no temporary string for either).
void assign_number(std::string* text, unsigned number) {
    char digits[10];
    char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text->assign(digits, end);
}

// One look through statx(2): the birth time comes with the rest, where the
// file system keeps one.
int statx_into(int folder, const char* name, int flags, Look* look) {
    struct statx status;
    for (;;) {
        if (statx(folder, name, flags, STATX_BASIC_STATS | STATX_BTIME, &status) == 0) break;
        if (errno != EINTR) return -1;
    }
    look->kind = kind_of(status.stx_mode);
    look->other_kind = S_ISFIFO(status.stx_mode) ? "a FIFO" : S_ISSOCK(status.stx_mode) ? "a socket" : "a device";
    look->device = makedev(status.stx_dev_major, status.stx_dev_minor);
    look->number = status.stx_ino;
    look->links = status.stx_nlink;
    assign_number(&look->owner, status.stx_uid);
    assign_number(&look->group, status.stx_gid);
    look->permissions = status.stx_mode & 07777;
    // With an access list, the group bits are its mask, which bounds every
    // named user's and group's entry: they and the other bits tell it all.
    look->others_may_write = (status.stx_mode & 022) != 0;
    look->size = static_cast<long long>(status.stx_size);
    look->blocks = static_cast<long long>(status.stx_blocks);
    look->modified = status.stx_mtime.tv_sec;
    look->modified_ns = status.stx_mtime.tv_nsec;
    look->changed = status.stx_ctime.tv_sec;
    look->changed_ns = status.stx_ctime.tv_nsec;
    look->birth = (status.stx_mask & STATX_BTIME) != 0
                      ? static_cast<unsigned long long>(status.stx_btime.tv_sec) * 1000000000ULL + status.stx_btime.tv_nsec
                      : 0;
    return 0;
}

// Takes locks of both families on the whole file without waiting: flock(2)
// locks and open-file-description record locks do not see each other, and
// writers use either. OFD locks stay with this handle alone, unlike
// process-associated ones, which any close in the process would drop. A
// lease, where one was granted, keeps every writer out already, so the
// record lock is left out then. False with errno set.
bool lock_whole_file(int handle, bool exclusive, bool leased) {
    while (flock(handle, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    if (leased) return true;
    struct flock record = {};
    record.l_type = exclusive ? F_WRLCK : F_RDLCK;
    record.l_whence = SEEK_SET;
    while (fcntl(handle, F_OFD_SETLK, &record) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// The error number of a failed open of a name that must be no link.
FileOperation operation_of(Opening how) {
    return how == Opening::GENERATION ? FileOperation::OPEN_GENERATION : FileOperation::OPEN_FOR_READING;
}

}  // namespace

int look_at(int folder, const std::string& name, Look* look) {
    *look = Look();
    if (name.empty()) return fail_with_number(ERR_NOT_FOUND);
    if (statx_into(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, look) == 0) return 0;
    look->kind = EntryKind::MISSING;
    return fail_with(FileOperation::OPEN_GENERATION, errno);
}

int look_at_handle(int handle, Look* look) {
    if (statx_into(handle, "", AT_EMPTY_PATH, look) == 0) return 0;
    return fail_with(FileOperation::HANDLE, errno);
}

Opened open_at(int folder, const std::string& name, Opening how, const Look* expected) {
    Opened opened;
    if (name.empty()) {
        fail_with_number(ERR_NOT_FOUND);
        return opened;
    }
    int flags = (how == Opening::REWRITING ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int handle = openat_retrying(folder, name.c_str(), flags, 0);
    if (handle < 0) {
        fail_with(operation_of(how), errno);
        return opened;
    }
    auto refuse = [&](int number) {
        close(handle);
        fail_with_number(number);
        return opened;
    };
    if (look_at_handle(handle, &opened.look) != 0) {
        int number = error_number;
        return refuse(number);
    }
    if (opened.look.kind != EntryKind::REGULAR_FILE) return refuse(ERR_ACCESS);
    if (expected != nullptr && !opened.look.same_file_as(*expected)) return refuse(ERR_NOT_FOUND);
    // The lease comes first for the file to copy: granted, it keeps every
    // writer out, and no record lock is needed beside it.
    if (how == Opening::FILE) opened.leased = take_read_lease(handle);
    if (!lock_whole_file(handle, how == Opening::REWRITING, opened.leased)) {
        int code = errno;
        opened.locked = code == EAGAIN || code == EWOULDBLOCK || code == EACCES;
        close(handle);
        fail_with(operation_of(how), code == EWOULDBLOCK ? EAGAIN : code);
        opened.leased = false;
        return opened;
    }
    // Read from start to end: a larger read-ahead helps most when the file
    // and its generation are read in turns from a disk.
    if (opened.look.size > SMALL_FILE) posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
    opened.handle = handle;
    return opened;
}

int open_folder_at(int folder, const std::string& path) {
    if (path.empty()) return fail_with_number(ERR_NOT_FOUND);
    int handle = openat_retrying(folder, path.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (handle < 0) return fail_with(FileOperation::OPEN_FOR_READING, errno);
    return handle;
}

bool read_link_at(int folder, const std::string& name, std::string* text) {
    char target[PATH_MAX];
    ssize_t length = readlinkat(folder, name.c_str(), target, sizeof target);
    if (length < 0 || length == static_cast<ssize_t>(sizeof target)) return false;
    text->assign(target, static_cast<std::size_t>(length));
    return true;
}

int rename_at(int folder, const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return fail_with_number(ERR_NOT_FOUND, 1);
    // Refused before anything moves, also when the old name is missing.
    struct stat status;
    if (fstatat(folder, to.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return fail_with_number(ERR_ACCESS, 1);
    if (move_without_replacing_at(folder, from.c_str(), to.c_str()) != 0) return fail_with(FileOperation::RENAME, errno, 1);
    return 0;
}

int erase_at(int folder, const std::string& name) {
    if (name.empty()) return fail_with_number(ERR_NOT_FOUND);
    if (unlinkat(folder, name.c_str(), 0) != 0) return fail_with(FileOperation::ERASE, errno);
    return 0;
}

int move_aside_at(int folder, const std::string& name, const std::string& tag, const std::string& owner,
                  std::string* aside) {
    if (name.empty()) return fail_with_number(ERR_NOT_FOUND, 1);
    NameTry moved = make_under_temporary_name(
        name, tag, longest_name_in(folder),
        [&](const std::string& tried) { return name_try(move_without_replacing_at(folder, name.c_str(), tried.c_str()) == 0); },
        aside, owner);
    if (moved != NameTry::MADE) return fail_with(FileOperation::RENAME, errno, 1);
    return 0;
}

int create_empty_temporary_at(int folder, const std::string& name, const std::string& tag, const std::string& owner,
                              std::string* made) {
    if (name.empty()) return fail_with_number(ERR_NOT_FOUND);
    NameTry outcome = make_under_temporary_name(name, tag, longest_name_in(folder),
                                                [&](const std::string& tried) {
                                                    int handle = openat_retrying(
                                                        folder, tried.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
                                                    if (handle < 0) return name_try(false);
                                                    close(handle);
                                                    return NameTry::MADE;
                                                },
                                                made, owner);
    if (outcome != NameTry::MADE) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    return 0;
}

int flush_folder(int folder) {
    while (fsync(folder) != 0) {
        if (errno == EINTR) continue;
        // A file system that cannot flush a folder at all.
        if (errno == EINVAL) return 0;
        // A folder held for its names alone: it may not be read, and so
        // cannot be flushed.
        if (errno == EBADF) return fail_with_number(ERR_ACCESS);
        return fail_with(FileOperation::HANDLE, errno);
    }
    return 0;
}

namespace {

// The effective user of process `process`, as its status tells it.
bool owner_of_process(long process, std::string* owner) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(process) + "/status").c_str(), "re");
    if (status == nullptr) return false;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
        unsigned long real = 0, effective = 0;
        if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
            *owner = std::to_string(effective);
            found = true;
        }
    }
    (void)std::fclose(status);  // read only: nothing to lose
    return found;
}

}  // namespace

bool find_lock_holder(const Look& look, long* process, std::string* owner) {
    // Each line: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a
    // request that waits for one starts with "->" and holds nothing.
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, locks) != nullptr) {
        if (std::strstr(line, "->") != nullptr) continue;
        long holder = 0;
        unsigned major_number = 0, minor_number = 0;
        unsigned long long number = 0;
        char family[16], kind[16], mode[16];
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", family, kind, mode, &holder, &major_number,
                        &minor_number, &number) != 7) {
            continue;
        }
        if (number != look.number || makedev(major_number, minor_number) != look.device) continue;
        if (holder <= 0 || holder == static_cast<long>(getpid())) continue;
        found = owner_of_process(holder, owner);
        if (found) *process = holder;
    }
    (void)std::fclose(locks);  // read only: nothing to lose
    return found;
}

bool is_runners(const std::string& owner) {
    // Asked once a process: the user a run runs as does not change.
    static const std::string runner = std::to_string(geteuid());
    return owner == runner;
}

std::string owner_shown(const std::string& owner) { return "user " + owner; }

std::string owner_change_told(const std::string& owner) { return "chown them to " + owner_shown(owner); }

bool sizes_are_real(int handle) {
    // configfs has no name in <linux/magic.h>.
    constexpr unsigned long CONFIGFS_MAGIC = 0x62656570;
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
