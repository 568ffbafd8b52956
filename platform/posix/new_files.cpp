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

// A new file under a temporary name beside `name`: its handle, or -1 with
// errno set (EEXIST when every name tried was taken).
int create_temporary(const std::string& name, mode_t mode, std::string* temporary) {
    int handle = -1;
    make_under_temporary_name(name, NEW_FILE_TAG, longest_name_in(folder_of(name).c_str()),
                              [&](const std::string& tried) {
                                  handle = open_retrying(tried.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
                                  return name_try(handle >= 0);
                              },
                              temporary);
    return handle;
}

// Gives the unnamed file of `handle` the name `name`, never replacing one:
// through AT_EMPTY_PATH, else through its entry under /proc. True, or
// false with errno set.
bool link_unnamed(int handle, const std::string& name) {
    if (linkat(handle, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    return errno == ENOENT && linkat(AT_FDCWD, proc_entry(handle).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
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
    bool named = file->temporary.empty() ? link_unnamed(handle, name)
                                         : move_without_replacing(file->temporary.c_str(), name) == 0;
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
        NameTry linked = make_under_temporary_name(
            file->name, NEW_FILE_TAG, longest_name_in(folder_of(file->name).c_str()),
            [&](const std::string& tried) { return name_try(link_unnamed(handle, tried)); }, &file->temporary);
        if (linked != NameTry::MADE) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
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
    NameTry outcome = make_under_temporary_name(name, tag, longest_name_in(folder_of(name).c_str()),
                                                [](const std::string& tried) {
                                                    int handle = open_retrying(
                                                        tried.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
                                                    if (handle < 0) return name_try(false);
                                                    close(handle);
                                                    return NameTry::MADE;
                                                },
                                                made);
    if (outcome != NameTry::MADE) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    note_changed_folder(made->c_str());
    return 0;
}
