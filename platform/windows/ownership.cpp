#include "platform/ownership.h"

#include <aclapi.h>
#include <string>
#include <vector>
#include <windows.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/windows/access_lists.h"
#include "platform/windows/windows_files.h"

namespace {

bool attribute_set(HANDLE handle, DWORD attribute) {
    FILE_BASIC_INFO basic;
    return GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0 &&
           (basic.FileAttributes & attribute) != 0;
}

// True when set; else the system's error code is the last error.
bool set_access_list(HANDLE handle, const Bytes& list) {
    DWORD result = list.empty() ? ERROR_INVALID_ACL
                                : SetSecurityInfo(handle, SE_FILE_OBJECT,
                                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                  nullptr, nullptr,
                                                  reinterpret_cast<ACL*>(const_cast<BYTE*>(list.data())), nullptr);
    SetLastError(result);
    return result == ERROR_SUCCESS;
}

// Makes the new file an encrypted one, as its encrypted source is: a new
// file created encrypted takes its place (the first one goes with its
// handle, being marked for erasure). True when the new file is encrypted.
bool encrypt_like_source(KeptFile& file) {
    if (file.temporary_name.empty()) {
        fail_with_number(ERR_BAD_HANDLE);
        return false;
    }
    std::string temporary;
    HANDLE handle = create_erased_on_close(file.new_file_folder, file.new_name, FILE_ATTRIBUTE_ENCRYPTED,
                                           file.new_file_owner, &temporary);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (!attribute_set(handle, FILE_ATTRIBUTE_ENCRYPTED)) {
        CloseHandle(handle);
        fail_with_number(ERR_ACCESS);
        return false;
    }
    CloseHandle(file.handle);
    file.handle = handle;
    file.temporary_name = temporary;
    return true;
}

}  // namespace

bool keeps_access_lists(HANDLE handle) {
    DWORD flags = 0;
    return GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) != 0 &&
           (flags & FILE_PERSISTENT_ACLS) != 0;
}

// The owner of a new file is whoever creates it: only the access list can
// follow the file's.
int give_owner_and_group(int, const std::string&, const std::string&) { return 0; }

// The new generation is never more readable than its file: it is encrypted
// when the file is, and gets the file's access list (the entries it
// inherited included, and with its user's right to erase and rename it
// kept), or, where that list cannot be read or set, one that lets only its
// user in. A file on a volume without access lists (FAT) has none to copy;
// a generation on such a volume of a file that has one is not made.
int copy_access_acl(int handle, int source) {
    KeptFile* file = file_of(handle);
    HANDLE from = system_handle(source);
    if (file == nullptr || from == INVALID_HANDLE_VALUE) return fail_with_number(ERR_BAD_HANDLE);
    if (attribute_set(from, FILE_ATTRIBUTE_ENCRYPTED) && !attribute_set(file->handle, FILE_ATTRIBUTE_ENCRYPTED) &&
        !encrypt_like_source(*file)) {
        return -1;
    }
    // A file on a volume without access lists has none, and no list at all
    // lets everyone in: then the generation's own list is no wider.
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool read = !keeps_access_lists(from) || GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                             nullptr, &list, nullptr, &descriptor) == ERROR_SUCCESS;
    bool open_to_everyone = read && list == nullptr;
    bool here = keeps_access_lists(file->handle);
    std::vector<Bytes> identities = here ? own_identities() : std::vector<Bytes>();
    bool set = open_to_everyone ||
               (here && read && set_access_list(file->handle, list_keeping_erasure(list, identities)));
    if (descriptor != nullptr) LocalFree(descriptor);
    if (set) return 0;
    if (!here) return fail_with_number(ERR_ACCESS);
    if (!identities.empty() && set_access_list(file->handle, owner_only_list(identities[0]))) return 0;
    return fail_with(FileOperation::HANDLE, GetLastError());
}

// Of the permission bits only the write bits have a form here, the
// read-only attribute (see permission_bits): without any of them the file
// is made read-only, with one it is made writable. The access list decides
// who may read.
int set_permission_bits(int handle, unsigned bits) {
    HANDLE system = system_handle(handle);
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(system, FileBasicInfo, &basic, sizeof basic)) {
        return fail_with(FileOperation::HANDLE, GetLastError());
    }
    DWORD attributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if ((bits & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    FILE_BASIC_INFO changed = {};
    changed.FileAttributes = attributes;
    if (!SetFileInformationByHandle(system, FileBasicInfo, &changed, sizeof changed)) {
        return fail_with(FileOperation::HANDLE, GetLastError());
    }
    return 0;
}
