#include "platform/history_services.h"

#include <cstring>
#include <dirent.h>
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

int names_in_folder(const char* folder, std::vector<std::string>* names) {
    DIR* entries = opendir(folder);
    if (entries == nullptr) return fail_with(FileOperation::OPEN_FOR_READING, errno);
    while (dirent* entry = readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names->push_back(entry->d_name);
    }
    closedir(entries);
    return 0;
}
