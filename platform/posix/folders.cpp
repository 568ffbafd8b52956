#include "platform/folders.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/posix/posix_files.h"

namespace {

// Folders whose names changed since the last flush_changed_folders.
std::set<std::string> changed_folders;


// fsync(2), retried on EINTR: 0, or the errno value of the failure. EINVAL,
// from a file system that cannot flush a folder at all, is no failure.
int flush_handle(int handle) {
    while (fsync(handle) != 0) {
        if (errno == EINTR) continue;
        return errno == EINVAL ? 0 : errno;
    }
    return 0;
}


}  // namespace

void note_changed_folder(const char* name) { changed_folders.insert(folder_of(name)); }

std::size_t longest_name_in(const char* folder) {
    long longest = pathconf(folder, _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : LONGEST_NAME;
}

int open_folder(const char* name) {
    int handle = open_retrying(name, O_RDONLY | O_DIRECTORY, 0);
    if (handle < 0) return fail_with(FileOperation::OPEN_FOR_READING, errno);
    return handle;
}

int lock_folder(int handle, bool shared) {
    while (flock(handle, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return fail_with(FileOperation::HANDLE, errno);
    }
    return 1;
}

void pause_briefly() {
    struct timespec pause = {0, 20L * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

int flush_changed_folders() {
    std::set<std::pair<dev_t, ino_t>> flushed;
    int result = 0;
    for (const std::string& folder : changed_folders) {
        int handle = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
        if (handle < 0) continue;  // a folder that can be written but not read, or one that has gone
        struct stat status;
        bool again = fstat(handle, &status) == 0 && !flushed.insert({status.st_dev, status.st_ino}).second;
        int code = again ? 0 : flush_handle(handle);
        if (code != 0 && result == 0) result = fail_with(FileOperation::HANDLE, code);
        close(handle);
    }
    changed_folders.clear();
    return result;
}
