#include "platform/ownership.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <string>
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

namespace {

// As give_owner_and_group, with the ids as numbers.
int give_ids(int handle, uid_t owner, gid_t group) {
    struct stat made;
    if (fstat(handle, &made) != 0) return fail_with(FileOperation::HANDLE, errno);
    if (made.st_uid == owner && made.st_gid == group) return 0;
    // Only a process that may change owners gets past the first fchown; any
    // other may still give the group where it belongs to that group.
    if (fchown(handle, owner, group) == 0) return 0;
    if (errno != EPERM) return fail_with(FileOperation::HANDLE, errno);
    if (made.st_gid == group || fchown(handle, static_cast<uid_t>(-1), group) == 0) return 0;
    if (errno != EPERM) return fail_with(FileOperation::HANDLE, errno);
    // Another group must not read what the file's own group may.
    if (fchmod(handle, made.st_mode & 07707) != 0) return fail_with(FileOperation::HANDLE, errno);
    return 0;
}

// A user or group number as Look shows it: false when `text` is none.
bool id_of(const std::string& text, unsigned long* id) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *id = std::stoul(text);
    return *id < 0xffffffffUL;
}

}  // namespace

int give_owner_and_group(int handle, const std::string& owner, const std::string& group) {
    unsigned long user = 0, team = 0;
    if (!id_of(owner, &user) || !id_of(group, &team)) return fail_with(FileOperation::HANDLE, EINVAL);
    return give_ids(handle, static_cast<uid_t>(user), static_cast<gid_t>(team));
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
