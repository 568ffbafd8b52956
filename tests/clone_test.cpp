// Generations on a file system that shares extents (XFS with reflinks): a
// new generation is a clone that costs no space, and an unchanged check of
// it reads nothing.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <map>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "tests/harness.h"
#include "tests/keepgen_runs.h"

namespace {

// True when every extent of the file is shared with another file.
bool every_extent_shared(const std::string& path) {
    int handle = open(path.c_str(), O_RDONLY);
    if (handle < 0) return false;
    // Room for the header and 256 extent records in one block, as the call fills in the records
    // right behind the header. The vector starts zeroed, so the map begins at byte 0 of the file.
    std::vector<unsigned char> room(sizeof(struct fiemap) + 256 * sizeof(struct fiemap_extent));
    struct fiemap* map = reinterpret_cast<struct fiemap*>(room.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    // Has the kernel write the file's dirty data first, so that the extents reported are already
    // allocated on disk.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 256;
    // A file with no extents counts as not shared; without this test the loop would have nothing
    // to refute and an empty file would pass.
    bool shared = ioctl(handle, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents > 0;
    for (unsigned index = 0; shared && index < map->fm_mapped_extents; ++index) {
        shared = (map->fm_extents[index].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
    }
    close(handle);
    return shared;
}

// Counts the blocks open to unprivileged users, in units of f_frsize. A failed statvfs gives 0.
unsigned long long free_bytes(const std::string& folder) {
    struct statvfs status;
    if (statvfs(folder.c_str(), &status) != 0) return 0;
    return static_cast<unsigned long long>(status.f_bavail) * status.f_frsize;
}

// The bytes repeat every 2048: with seed 1 they start 0, 16, 32 (1 >> 3, 132 >> 3, 263 >> 3).
std::string content(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index) bytes[index] = static_cast<char>((index * 131 + seed) >> 3);
    return bytes;
}

TEST(Clones, OnXfsAGenerationSharesTheFilesExtentsAndAnUnchangedCheckReadsNothing) {
    std::string unavailable = xfs_image_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    ScratchFolder scratch;
    // Findings are gathered as text, so that one failed step does not hide the later ones; only an
    // empty text passes.
    std::string problems = on_xfs_image(scratch, [&](const std::string& mounted) -> std::string {
        std::string found;
        const std::string old_content = content(8 << 20, 1);
        write_file(mounted + "/f.dat", old_content);
        // Without this, blocks of f.dat that are allocated late would be charged to the clone
        // measured below.
        sync();
        unsigned long long before = free_bytes(mounted);
        RunOptions options;
        options.folder = mounted;
        RunResult first = run_keepgen({"f.dat", "3"}, options);
        if (first.status != EXIT_DONE) found += "first backup: status " + std::to_string(first.status) + "; ";
        sync();
        unsigned long long after = free_bytes(mounted);
        // A full copy would take at least 8388608 bytes; the bound of 1048576 leaves room for
        // metadata alone.
        if (before - after >= (1 << 20)) found += "the clone took " + std::to_string(before - after) + " bytes; ";
        if (!every_extent_shared(mounted + "/f.B1")) found += "the generation does not share its extents; ";
        if (read_file(mounted + "/f.B1") != old_content) found += "the generation's bytes differ; ";

        // Unchanged: the extent maps answer, no block is read.
        std::string counts = scratch.path() + ".counts";
        RunOptions counting = with_fault("path=f.*;count=" + counts, options);
        RunResult unchanged = run_keepgen({"/V", "f.dat", "3"}, counting);
        std::map<std::string, long> calls = counted_calls(counts);
        if (unchanged.console.find("..file is same as backup.") == std::string::npos) found += "not found unchanged; ";
        // A call missing from the counts reads as 0, since the map's operator[] makes the entry.
        if (calls["read"] != 0 || calls["copy_file_range"] != 0) {
            found += "the unchanged check read " + std::to_string(calls["read"]) + " blocks; ";
        }

        // Changed in place: the clone keeps the old bytes, and the change is found.
        int handle = open((mounted + "/f.dat").c_str(), O_WRONLY);
        // Offset 5 << 20 is a multiple of 2048, where the content holds byte 0, so '!' really
        // changes it. The size stays the same, and no truncation replaces the shared extents as a
        // whole.
        if (handle < 0 || pwrite(handle, "!", 1, 5 << 20) != 1) found += "cannot edit; ";
        close(handle);
        RunResult changed = run_keepgen({"/V", "f.dat", "3"}, options);
        if (changed.console.find("..file has changed since last backup") == std::string::npos) found += "change missed; ";
        if (read_file(mounted + "/f.B1") != old_content) found += "the edit reached the generation; ";
        if (!file_exists(mounted + "/f.B2") || read_file(mounted + "/f.B2") != read_file(mounted + "/f.dat")) {
            found += "the second generation is not the edited file; ";
        }
        return found;
    });
    // These two results mean that the image could not be set up here, which skips the test and
    // does not fail it.
    if (problems == NO_MOUNT_NAMESPACE || problems == CANNOT_MOUNT) GTEST_SKIP() << problems;
    EXPECT_EQ(problems, "");
}

}  // namespace
