#include "platform/new_files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/posix/posix_files.h"
#include "platform/temporary_names.h"

namespace {

// Unnamed files are made only where they can be given a name again: through
// AT_EMPTY_PATH, which some kernels refuse without CAP_DAC_READ_SEARCH, or
// through the handle's entry under /proc, which then must be there.
bool unnamed_files_can_be_named() { return proc_is_there(); }

// O_TMPFILE refused because the kernel or the file system does not have it.
bool unnamed_files_unsupported(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

// A new file under a temporary name beside `name`: its handle, or -1 with
// errno set (EEXIST when every name tried was taken).
int create_temporary(int folder, const std::string& name, mode_t mode, const std::string& owner,
                     std::string* temporary) {
    int handle = -1;
    make_under_temporary_name(name, NEW_FILE_TAG, longest_name_in(folder),
                              [&](const std::string& tried) {
                                  handle = openat_retrying(folder, tried.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
                                  return name_try(handle >= 0);
                              },
                              temporary, owner);
    return handle;
}

// Gives the unnamed file of `handle` the name `name` in `folder`, never
// replacing one: through AT_EMPTY_PATH, else through its entry under /proc.
// True, or false with errno set.
bool link_unnamed(int handle, int folder, const std::string& name) {
    if (linkat(handle, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    return errno == ENOENT && linkat(AT_FDCWD, proc_entry(handle).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

int create_new_file_at(int folder, const std::string& name, unsigned permission_bits, NewFile* made,
                       const std::string& owner) {
    *made = NewFile();
    if (name.empty()) return fail_with_number(ERR_NOT_FOUND);
    // Refused before a whole copy is made that could never get its name.
    if (name.size() > longest_name_in(folder)) return fail_with(FileOperation::OPEN_FOR_WRITING, ENAMETOOLONG);
    mode_t mode = permission_bits & 0666;
    NewFile file;
    file.folder = folder;
    file.name = name;
    file.owner = owner;
    if (unnamed_files_can_be_named()) {
        file.handle = openat_retrying(folder, ".", O_TMPFILE | O_RDWR, mode);
        if (file.handle < 0 && !unnamed_files_unsupported(errno)) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    }
    if (file.handle < 0) {
        file.handle = create_temporary(folder, name, mode, owner, &file.temporary);
        if (file.handle < 0) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    }
    if (!remove_access_acl(file.handle)) {
        int code = errno;
        discard_new_file(file);
        return fail_with(FileOperation::OPEN_FOR_WRITING, code);
    }
    *made = file;
    return 0;
}

int link_new_file(NewFile& file) {
    if (file.handle < 0) return fail_with_number(ERR_BAD_HANDLE);
    bool named = file.temporary.empty()
                     ? link_unnamed(file.handle, file.folder, file.name)
                     : move_without_replacing_at(file.folder, file.temporary.c_str(), file.name.c_str()) == 0;
    if (!named) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    file.temporary.clear();
    return 0;
}

int replace_with_new_file(NewFile& file) {
    if (file.handle < 0) return fail_with_number(ERR_BAD_HANDLE);
    // An unnamed file first gets a temporary name beside the file, which
    // renameat(2) then moves over it in one step.
    if (file.temporary.empty()) {
        NameTry linked = make_under_temporary_name(
            file.name, NEW_FILE_TAG, longest_name_in(file.folder),
            [&](const std::string& tried) { return name_try(link_unnamed(file.handle, file.folder, tried)); },
            &file.temporary, file.owner);
        if (linked != NameTry::MADE) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    }
    if (renameat(file.folder, file.temporary.c_str(), file.folder, file.name.c_str()) != 0) {
        return fail_with(FileOperation::RENAME, errno);
    }
    file.temporary.clear();
    return 0;
}

int name_new_file_temporarily(NewFile& file, const std::string& tag, std::string* named) {
    if (file.handle < 0) return fail_with_number(ERR_BAD_HANDLE);
    NameTry made = make_under_temporary_name(
        file.name, tag, longest_name_in(file.folder),
        [&](const std::string& tried) {
            bool done = file.temporary.empty()
                            ? link_unnamed(file.handle, file.folder, tried)
                            : move_without_replacing_at(file.folder, file.temporary.c_str(), tried.c_str()) == 0;
            return name_try(done);
        },
        named, file.owner);
    if (made != NameTry::MADE) return fail_with(FileOperation::OPEN_FOR_WRITING, errno);
    file.temporary.clear();
    file.name = *named;
    return 0;
}

void discard_new_file(NewFile& file) {
    int kept_number = error_number;
    int kept_code = system_return_code;
    if (!file.temporary.empty()) unlinkat(file.folder, file.temporary.c_str(), 0);
    if (file.handle >= 0) close(file.handle);
    file = NewFile();
    error_number = kept_number;
    system_return_code = kept_code;
}
