#include "platform/new_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/history_services.h"
#include "platform/posix/posix_files.h"
#include "platform/temporary_names.h"

namespace {

// A file made by create_new_file that has not got its name yet: the name it
// is for, and the temporary name it has meanwhile (empty when unnamed).
struct NewFile {
    int handle;
    std::string name;
    std::string temporary;
};
std::vector<NewFile> new_files;

std::vector<NewFile>::iterator new_file_of(int handle) {
    return std::find_if(new_files.begin(), new_files.end(), [&](const NewFile& file) { return file.handle == handle; });
}

// Unnamed files are made only where they can be given a name again: through
// AT_EMPTY_PATH, which some kernels refuse without CAP_DAC_READ_SEARCH, or
// through the handle's entry under /proc, which then must be there.
bool unnamed_files_can_be_named() { return proc_is_there(); }

// O_TMPFILE refused because the kernel or the file system does not have it.
bool unnamed_files_unsupported(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

int create_temporary(const std::string& name, mode_t mode, std::string* temporary) {
    for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
        *temporary = temporary_name_for(name, NEW_FILE_TAG, longest_name_in(folder_of(name).c_str()));
        int handle = open_retrying(temporary->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (handle >= 0 || errno != EEXIST) return handle;
    }
    return -1;  // errno is still EEXIST
}

}  // namespace

int create_new_file(const char* name, unsigned permission_bits) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND);
    // Refused before a whole copy is made that could never get its name.
    const char* slash = std::strrchr(name, '/');
    if (std::strlen(slash != nullptr ? slash + 1 : name) > longest_name_in(folder_of(name).c_str())) {
        return fail_with(FileOperation::OPEN_FOR_WRITING, ENAMETOOLONG);
    }
    mode_t mode = permission_bits & 0666;
    std::string temporary;
    int handle = -1;
    if (unnamed_files_can_be_named()) {
        handle = open_retrying(folder_of(name).c_str(), O_TMPFILE | O_RDWR, mode);
        if (handle < 0 && !unnamed_files_unsupported(errno)) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    }
    if (handle < 0) {
        handle = create_temporary(name, mode, &temporary);
        if (handle < 0) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    }
    new_files.push_back({handle, name, temporary});
    if (!remove_access_acl(handle)) {
        int code = errno;
        discard_new_file(handle);
        return fail_with(FileOperation::OPEN_FOR_WRITING, code);
    }
    return handle;
}

int link_new_file(int handle) {
    auto file = new_file_of(handle);
    if (file == new_files.end()) return fail_with_number(ERR_BAD_HANDLE);
    const char* name = file->name.c_str();
    bool named;
    if (file->temporary.empty()) {
        named = linkat(handle, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0;
        if (!named && errno == ENOENT) {
            named = linkat(AT_FDCWD, proc_entry(handle).c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
        }
    } else {
        named = move_without_replacing(file->temporary.c_str(), name) == 0;
    }
    if (!named) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    note_changed_folder(name);
    new_files.erase(file);
    return 0;
}

int replace_with_new_file(int handle) {
    auto file = new_file_of(handle);
    if (file == new_files.end()) return fail_with_number(ERR_BAD_HANDLE);
    // An unnamed file first gets a temporary name beside the file, which
    // rename(2) then moves over it in one step.
    if (file->temporary.empty()) {
        std::string temporary;
        bool named = false;
        for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES && !named; ++attempt) {
            temporary = temporary_name_for(file->name, NEW_FILE_TAG, longest_name_in(folder_of(file->name).c_str()));
            named = linkat(handle, "", AT_FDCWD, temporary.c_str(), AT_EMPTY_PATH) == 0;
            if (!named && errno == ENOENT) {
                named = linkat(AT_FDCWD, proc_entry(handle).c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
            }
            if (!named && errno != EEXIST) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
        }
        if (!named) return fail_with(FileOperation::OPEN_FOR_WRITING, EEXIST);
        file->temporary = temporary;
    }
    if (rename(file->temporary.c_str(), file->name.c_str()) != 0) return fail_with(FileOperation::RENAME, errno);
    note_changed_folder(file->name.c_str());
    new_files.erase(file);
    return 0;
}

void discard_new_file(int handle) {
    int kept_number = error_number;
    int kept_code = system_return_code;
    auto file = new_file_of(handle);
    if (file != new_files.end()) {
        if (!file->temporary.empty()) unlink(file->temporary.c_str());
        new_files.erase(file);
    }
    close(handle);
    error_number = kept_number;
    system_return_code = kept_code;
}

int create_empty_temporary(const char* name, const std::string& tag, std::string* made) {
    if (name[0] == '\0') return fail_with_number(ERR_NOT_FOUND);
    std::size_t longest = longest_name_in(folder_of(name).c_str());
    for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
        std::string temporary = temporary_name_for(name, tag, longest);
        int handle = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (handle >= 0) {
            close(handle);
            note_changed_folder(temporary.c_str());
            *made = temporary;
            return 0;
        }
        if (errno != EEXIST) break;
    }
    return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
}
