#include "platform/extents.h"

#include <cerrno>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/posix/posix_files.h"

int clone_file(int handle, int source) {
    while (ioctl(handle, FICLONE, source) != 0) {
        if (errno == EINTR) continue;
        // The file systems (or the pair of them) cannot share extents.
        if (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY || errno == EPERM) return 0;
        return fail_with(FileOperation::HANDLE, errno);
    }
    return 1;
}

bool clone_precedes_later_names(int handle) {
    constexpr long XFS_MAGIC = 0x58465342;  // "XFSB"; <linux/magic.h> names it only in newer kernels' headers
    struct statfs system;
    return fstatfs(handle, &system) == 0 && static_cast<long>(system.f_type) == XFS_MAGIC;
}

int copy_in_kernel(int handle, int source, long long count, long long* copied) {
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

bool may_have_holes(const Look& look) { return look.size_real && look.blocks * 512 < look.size; }

bool has_allocated_blocks(const Look& look) { return look.blocks > 0; }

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

bool share_every_extent(int first, int second, long long size) {
    if (size <= 0) return false;
    // Asked first without placing delayed data, which would write back a
    // freshly written file; only a map that says "same" is asked again with
    // the data placed, since an edit not yet placed can still show the old
    // shared extent.
    return same_places(first, second, false) && same_places(first, second, true);
}
