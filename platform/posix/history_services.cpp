#include "platform/history_services.h"

#include <sys/stat.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"

EntryKind entry_kind(const char* name) {
    struct stat status;
    if (lstat(name, &status) != 0) return EntryKind::MISSING;
    if (S_ISREG(status.st_mode)) return EntryKind::REGULAR_FILE;
    if (S_ISLNK(status.st_mode)) return EntryKind::SYMBOLIC_LINK;
    if (S_ISDIR(status.st_mode)) return EntryKind::FOLDER;
    return EntryKind::OTHER;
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
