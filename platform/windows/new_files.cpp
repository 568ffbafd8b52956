#include "platform/new_files.h"

#include <string>
#include <windows.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/temporary_names.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_files.h"

namespace {

// Marks the open file to be erased when its last handle closes, or takes
// the mark back: true when done.
bool mark_for_erasure(HANDLE handle, bool erase) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = erase ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace

HANDLE create_erased_on_close(const std::string& name, DWORD attributes, std::string* temporary) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    NameTry made = make_under_temporary_name(name, NEW_FILE_TAG, LONGEST_NAME, [&](const std::string& tried) {
        handle = CreateFileW(system_name(tried).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | DELETE,
                             FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | attributes, nullptr);
        return name_try(handle != INVALID_HANDLE_VALUE);
    }, temporary);
    if (made != NameTry::MADE) {
        failure_of(made, FileOperation::OPEN_FOR_WRITING);
        return INVALID_HANDLE_VALUE;
    }
    if (!mark_for_erasure(handle, true)) {
        DWORD code = GetLastError();
        CloseHandle(handle);
        DeleteFileW(system_name(*temporary).c_str());
        fail_with(FileOperation::OPEN_FOR_WRITING, code);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// A file erased when its handle closes (create_erased_on_close) until
// link_new_file moves it to its name.
int create_new_file(const char* name, unsigned) {
    std::string temporary;
    HANDLE handle = create_erased_on_close(name, 0, &temporary);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    KeptFile file;
    file.handle = handle;
    file.new_name = name;
    file.temporary_name = temporary;
    return keep(file);
}

// The mark to erase the file goes just before the rename: a process ended
// between the two leaves the complete, flushed copy under its temporary
// name, an ordinary file by then.
int link_new_file(int handle) {
    KeptFile* file = file_of(handle);
    if (file == nullptr || file->temporary_name.empty()) return fail_with_number(ERR_BAD_HANDLE);
    // Seen under its name, it is an ordinary file.
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(file->handle, FileBasicInfo, &basic, sizeof basic);
    if (!mark_for_erasure(file->handle, false)) return fail_with(FileOperation::OPEN_FOR_WRITING, GetLastError());
    // Never replacing: a name that exists meanwhile stays as it is.
    if (!MoveFileExW(system_name(file->temporary_name).c_str(), system_name(file->new_name).c_str(), 0)) {
        DWORD code = GetLastError();
        mark_for_erasure(file->handle, true);
        basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
        SetFileInformationByHandle(file->handle, FileBasicInfo, &basic, sizeof basic);
        return fail_with(FileOperation::OPEN_FOR_WRITING, code);
    }
    file->temporary_name.clear();
    return 0;
}

void discard_new_file(int handle) {
    int kept_number = error_number;
    int kept_code = system_return_code;
    KeptFile* file = file_of(handle);
    if (file != nullptr) {
        // Marked, it goes with its handle; the erasure by name is for a
        // mark that could not be put back after a failed rename.
        CloseHandle(file->handle);
        if (!file->temporary_name.empty()) DeleteFileW(system_name(file->temporary_name).c_str());
        release(*file);
    }
    error_number = kept_number;
    system_return_code = kept_code;
}

int create_empty_temporary(const char* name, const std::string& tag, std::string* made) {
    NameTry outcome = make_under_temporary_name(name, tag, LONGEST_NAME, [](const std::string& tried) {
        HANDLE handle = CreateFileW(system_name(tried).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_WRITE_THROUGH, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return name_try(false);
        CloseHandle(handle);
        return NameTry::MADE;
    }, made);
    return outcome == NameTry::MADE ? 0 : failure_of(outcome, FileOperation::OPEN_FOR_WRITING);
}
