#include "platform/new_files.h"

#include <string>
#include <windows.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/paths.h"
#include "platform/temporary_names.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_files.h"

bool mark_for_erasure(HANDLE handle, bool erase) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = erase ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

namespace {

void set_attributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes;
    SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
}

// Moves the new file from its temporary name to its own, replacing a file
// of that name only when `replacing`. The mark to erase the file goes just
// before the move: a process ended between the two leaves the complete,
// flushed copy under its temporary name, an ordinary file by then. 0, or
// -1 with the file still new.
int give_name(NewFile& made, bool replacing) {
    KeptFile* file = file_of(made.handle);
    if (file == nullptr || file->temporary_name.empty()) return fail_with_number(ERR_BAD_HANDLE);
    std::wstring temporary = system_name_in(file->new_file_folder, file->temporary_name);
    std::wstring name = system_name_in(file->new_file_folder, file->new_name);
    // Seen under its name, it is an ordinary file.
    set_attributes(file->handle, FILE_ATTRIBUTE_NORMAL);
    if (!mark_for_erasure(file->handle, false)) {
        DWORD code = GetLastError();
        set_attributes(file->handle, FILE_ATTRIBUTE_HIDDEN);
        return fail_with(FileOperation::OPEN_FOR_WRITING, code);
    }
    if (!MoveFileExW(temporary.c_str(), name.c_str(),
                     replacing ? MOVEFILE_REPLACE_EXISTING : 0)) {
        DWORD code = GetLastError();
        mark_for_erasure(file->handle, true);
        set_attributes(file->handle, FILE_ATTRIBUTE_HIDDEN);
        return fail_with(replacing ? FileOperation::RENAME : FileOperation::OPEN_FOR_WRITING, code);
    }
    file->temporary_name.clear();
    made.temporary.clear();
    return 0;
}

}  // namespace

HANDLE create_erased_on_close(const std::string& folder, const std::string& name, DWORD attributes,
                              const std::string& owner, std::string* temporary) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    NameTry made = make_under_temporary_name(
        name, NEW_FILE_TAG, LONGEST_NAME,
        [&](const std::string& tried) {
            handle = CreateFileW(system_name_in(folder, tried).c_str(),
                                 GENERIC_READ | GENERIC_WRITE | WRITE_DAC | DELETE, FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | attributes, nullptr);
            return name_try(handle != INVALID_HANDLE_VALUE);
        },
        temporary, owner_for_hash(name, owner));
    if (made != NameTry::MADE) {
        failure_of(made, FileOperation::OPEN_FOR_WRITING);
        return INVALID_HANDLE_VALUE;
    }
    if (!mark_for_erasure(handle, true)) {
        DWORD code = GetLastError();
        CloseHandle(handle);
        DeleteFileW(system_name_in(folder, *temporary).c_str());
        fail_with(FileOperation::OPEN_FOR_WRITING, code);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// A file erased when its handle closes (create_erased_on_close) until
// link_new_file moves it to its name. Windows has no unnamed files: it is
// always made under a temporary name. The access list, not the permission
// bits, decides who may read it (see copy_access_acl).
int create_new_file_at(int folder, const std::string& name, unsigned, NewFile* made, const std::string& owner) {
    *made = NewFile();
    if (name.empty()) return fail_with_number(ERR_NOT_FOUND);
    KeptFile* held = file_of(folder);
    if (held == nullptr || held->folder_name.empty()) return fail_with_number(ERR_BAD_HANDLE);
    // Refused before a whole copy is made that could never get its name.
    if (name_length(name) > LONGEST_NAME) return fail_with(FileOperation::OPEN_FOR_WRITING, ERROR_FILENAME_EXCED_RANGE);
    std::string folder_name = held->folder_name;
    std::string temporary;
    HANDLE handle = create_erased_on_close(folder_name, name, 0, owner, &temporary);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    KeptFile file;
    file.handle = handle;
    file.new_file_folder = folder_name;
    file.new_name = name;
    file.temporary_name = temporary;
    file.new_file_owner = owner;
    made->handle = keep(file);
    made->folder = folder;
    made->name = name;
    made->temporary = temporary;
    made->owner = owner;
    return 0;
}

// Never replacing: a name that exists meanwhile stays as it is.
int link_new_file(NewFile& file) { return give_name(file, false); }

// Whoever holds the replaced file open keeps it only where they share its
// deletion; otherwise the move is refused as the file's being in use.
int replace_with_new_file(NewFile& file) { return give_name(file, true); }

// The mark to erase the file goes as it takes its temporary name with the
// tag: from then on it stays until the caller erases it.
int name_new_file_temporarily(NewFile& made, const std::string& tag, std::string* named) {
    KeptFile* file = file_of(made.handle);
    if (file == nullptr || file->temporary_name.empty()) return fail_with_number(ERR_BAD_HANDLE);
    std::string folder = file->new_file_folder;
    std::wstring from = system_name_in(folder, file->temporary_name);
    if (!mark_for_erasure(file->handle, false)) return fail_with(FileOperation::OPEN_FOR_WRITING, GetLastError());
    NameTry moved = make_under_temporary_name(
        file->new_name, tag, LONGEST_NAME,
        [&](const std::string& tried) {
            return name_try(MoveFileExW(from.c_str(), system_name_in(folder, tried).c_str(), 0) != 0);
        },
        named, owner_for_hash(file->new_name, file->new_file_owner));
    if (moved != NameTry::MADE) {
        DWORD code = GetLastError();
        mark_for_erasure(file->handle, true);
        return moved == NameTry::TAKEN ? fail_with_number(ERR_ACCESS) : fail_with(FileOperation::OPEN_FOR_WRITING, code);
    }
    file->temporary_name.clear();
    made.temporary.clear();
    made.name = *named;
    return 0;
}

void discard_new_file(NewFile& file) {
    KeptError kept;
    KeptFile* held = file_of(file.handle);
    if (held != nullptr) {
        // Marked, it goes with its handle; the erasure by name is for a
        // mark that could not be put back after a failed move.
        CloseHandle(held->handle);
        if (!held->temporary_name.empty()) {
            DeleteFileW(system_name_in(held->new_file_folder, held->temporary_name).c_str());
        }
        release(*held);
    }
    file = NewFile();
    kept.restore();
}
