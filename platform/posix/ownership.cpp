#include "platform/ownership.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/error_mapping.h"
#include "platform/posix/posix_files.h"

namespace {

const char ACCESS_ACL_NAME[] = "system.posix_acl_access";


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

// Makes sure only the mode bits decide who may read the new file: a default
// ACL of the folder hands new files an access ACL of its own.
bool remove_access_acl(int handle) {
    return fremovexattr(handle, ACCESS_ACL_NAME) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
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

int set_permission_bits(int handle, unsigned bits) {
    if (fchmod(handle, static_cast<mode_t>(bits & 07777)) != 0) return fail_with(FileOperation::HANDLE, errno);
    return 0;
}
