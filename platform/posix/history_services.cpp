#include "platform/history_services.h"

#include <sys/stat.h>

#include "platform/posix/posix_files.h"

EntryKind entry_kind(const char* name) {
    struct stat status;
    return lstat(name, &status) == 0 ? kind_of(status.st_mode) : EntryKind::MISSING;
}

bool entry_size_and_time(const char* name, long long* size, long long* modified) {
    struct stat status;
    if (lstat(name, &status) != 0) return false;
    *size = static_cast<long long>(status.st_size);
    *modified = static_cast<long long>(status.st_mtime);
    return true;
}

bool is_folder(const char* name) {
    struct stat status;
    return stat(name, &status) == 0 && S_ISDIR(status.st_mode);
}
