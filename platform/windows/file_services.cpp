#include "platform/file_services.h"

#include <aclapi.h>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>
#include <windows.h>

#include "platform/error_mapping.h"
#include "platform/extents.h"
#include "platform/folders.h"
#include "platform/new_files.h"
#include "platform/ownership.h"
#include "platform/records.h"
#include "platform/temporary_names.h"
#include "platform/windows/access_lists.h"
#include "platform/windows/links.h"
#include "platform/windows/wide.h"
#include "platform/writer_watch.h"

namespace {

// A sharing or lock violation is another process holding the file open
// against us: a conflicting lock for the opens, a file in use for erasing
// and renaming. A name too long or not valid is one that does not exist,
// and so is one on a share, a network name or a drive that is not there
// (or has gone, or has no medium), as a missing local folder is; a share
// that refuses the user is access denied. A full disk or the file
// system's largest file met by a write is the disk taking less than was
// asked (45), as on Linux.
// The two link errors are a loop or a link that leads nowhere: for the file
// itself not found, where a generation or a new file must be no link at all
// refused.
constexpr ErrorMapping ERROR_MAPPINGS[] = {
    {ERROR_FILE_NOT_FOUND,        ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_PATH_NOT_FOUND,        ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_INVALID_DRIVE,         ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_BAD_NETPATH,           ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_INVALID_NAME,          ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_BAD_PATHNAME,          ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_FILENAME_EXCED_RANGE,  ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_DIRECTORY,             ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_BAD_NET_NAME,          ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_NETNAME_DELETED,       ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_DEV_NOT_EXIST,         ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_NOT_READY,             ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND,      ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_ACCESS_DENIED,         ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    ERR_ACCESS,       ERR_BAD_HANDLE},
    {ERROR_NETWORK_ACCESS_DENIED, ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    ERR_ACCESS,       0},
    {ERROR_WRITE_PROTECT,         ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,    ERR_ACCESS,       0},
    {ERROR_SHARING_VIOLATION,     ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_IN_USE,    ERR_IN_USE,       0},
    {ERROR_LOCK_VIOLATION,        ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         ERR_IN_USE,    ERR_IN_USE,       0},
    {ERROR_DISK_FULL,             ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         0,             0,                ERR_SHORT_WRITE},
    {ERROR_HANDLE_DISK_FULL,      ERR_ACCESS,         ERR_ACCESS,         ERR_ACCESS,         0,             0,                ERR_SHORT_WRITE},
    {ERROR_FILE_TOO_LARGE,        0,                  0,                  0,                  0,             0,                ERR_SHORT_WRITE},
    {ERROR_CANT_ACCESS_FILE,      ERR_NOT_FOUND,      ERR_ACCESS,         ERR_ACCESS,         ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_CANT_RESOLVE_FILENAME, ERR_NOT_FOUND,      ERR_ACCESS,         ERR_ACCESS,         ERR_NOT_FOUND, ERR_NOT_FOUND,    0},
    {ERROR_TOO_MANY_OPEN_FILES,   ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, ERR_TOO_MANY_FILES, 0,             0,                0},
    {ERROR_FILE_EXISTS,           0,                  0,                  ERR_ACCESS,         0,             ERR_ACCESS,       0},
    {ERROR_ALREADY_EXISTS,        0,                  0,                  ERR_ACCESS,         0,             ERR_ACCESS,       0},
    {ERROR_DIR_NOT_EMPTY,         0,                  0,                  0,                  0,             ERR_ACCESS,       0},
    {ERROR_NOT_SAME_DEVICE,       0,                  0,                  0,                  0,             ERR_CROSS_DEVICE, 0},
    {ERROR_INVALID_HANDLE,        0,                  0,                  0,                  0,             0,                ERR_BAD_HANDLE},
};

// The program's handles are small numbers, as on other platforms; each
// stands for a system handle and what the program must know of it.
struct KeptFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE folder_mutex = nullptr;  // held by a locked folder
    std::string new_name;           // a new file: the name it is to get
    std::string temporary_name;     // a new file: the name it has until then
    std::string folder_name;        // an open folder: its name
    HANDLE folder_changes = nullptr;  // an open folder: the notification of changes to its names
    bool shared_with_writers = false;  // opened while another process holds it open for writing
    // How the file looked when watch_for_writers began, for one shared with writers.
    bool watched = false;
    bool written_just_now = false;
    LARGE_INTEGER changed_at = {};
    LARGE_INTEGER written_at = {};
    LARGE_INTEGER size = {};
};

std::vector<KeptFile> open_files;

int keep(const KeptFile& file) {
    for (std::size_t index = 0; index < open_files.size(); ++index) {
        if (open_files[index].handle == INVALID_HANDLE_VALUE) {
            open_files[index] = file;
            return static_cast<int>(index);
        }
    }
    open_files.push_back(file);
    return static_cast<int>(open_files.size() - 1);
}

KeptFile* file_of(int handle) {
    if (handle < 0 || static_cast<std::size_t>(handle) >= open_files.size()) return nullptr;
    KeptFile& file = open_files[static_cast<std::size_t>(handle)];
    return file.handle == INVALID_HANDLE_VALUE ? nullptr : &file;
}

HANDLE system_handle(int handle) {
    KeptFile* file = file_of(handle);
    return file != nullptr ? file->handle : INVALID_HANDLE_VALUE;
}

void release_mutex(KeptFile& file) {
    if (file.folder_mutex == nullptr) return;
    ReleaseMutex(file.folder_mutex);
    CloseHandle(file.folder_mutex);
    file.folder_mutex = nullptr;
}

void release(KeptFile& file) {
    release_mutex(file);
    if (file.folder_changes != nullptr) FindCloseChangeNotification(file.folder_changes);
    file = KeptFile();
}

// What the attributes and reparse tag of a name say stands there: a link
// only for a tag that stands for another name (see is_link).
EntryKind kind_of_attributes(DWORD attributes, DWORD reparse_tag) {
    if (is_link(attributes, reparse_tag)) return EntryKind::SYMBOLIC_LINK;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::FOLDER;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::OTHER;
    return EntryKind::REGULAR_FILE;
}

// A name in a folder, joined as the folder was named.
std::string in_folder(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder == ".") return name;
    char last = folder.back();
    return folder + (last == '\\' || last == '/' || last == ':' ? "" : "\\") + name;
}

bool information_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    return GetFileInformationByHandle(handle, information) != 0;
}

// The 64-bit file index of the information.
unsigned long long file_index_of(const BY_HANDLE_FILE_INFORMATION& information) {
    return (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
}

// A handle for the attributes alone of what stands at `name`, opened as
// the link itself unless `follow`: no share mode refuses such an open
// (sharing is checked only for access to data and for deletion), so a
// program that holds the file open, even sharing nothing, hides nothing.
// INVALID_HANDLE_VALUE when it cannot be opened.
HANDLE open_attributes_only(const std::string& name, bool follow) {
    return CreateFileW(system_name(name).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// What tells the open file from every other: its volume's serial number
// and its file ID, as "VVVVVVVVVVVVVVVV-IIII...I" (16 and 32 hexadecimal
// digits). FILE_ID_INFO gives the whole 128-bit ID, which ReFS needs (its
// IDs do not fit the 64 bits of nFileIndex, and their low half alone can
// be shared by two files); where the volume gives none, the 64-bit index.
// Empty when neither can be had.
std::string identity_of(HANDLE handle) {
    unsigned long long volume = 0;
    unsigned char id[16] = {};
    FILE_ID_INFO full = {};
    BY_HANDLE_FILE_INFORMATION information;
    // A file system without 128-bit IDs may answer with an ID of 0, which
    // tells no file from another.
    bool full_known = GetFileInformationByHandleEx(handle, FileIdInfo, &full, sizeof full) &&
                      std::any_of(std::begin(full.FileId.Identifier), std::end(full.FileId.Identifier),
                                  [](BYTE byte) { return byte != 0; });
    if (full_known) {
        volume = full.VolumeSerialNumber;
        for (int index = 0; index < 16; ++index) id[index] = full.FileId.Identifier[15 - index];
    } else if (information_of(handle, &information)) {
        volume = information.dwVolumeSerialNumber;
        unsigned long long index = file_index_of(information);
        for (int byte = 0; byte < 8; ++byte) id[15 - byte] = static_cast<unsigned char>(index >> (8 * byte));
    } else {
        return "";
    }
    char text[16 + 1 + 32 + 1];
    std::snprintf(text, sizeof text, "%016llx-", volume);
    for (int index = 0; index < 16; ++index) std::snprintf(text + 17 + 2 * index, 3, "%02x", id[index]);
    return text;
}

// The attributes and reparse tag of the open file: true, or false when
// they cannot be had.
bool attributes_of(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO* information) {
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, information, sizeof *information) != 0;
}

// What stands at `name`, told by a handle for its attributes alone, opened
// as the link itself where one stands (open_attributes_only): 0 with the
// kind (MISSING, with ERR_NOT_FOUND set, when nothing stands there); -1
// with the error number when it cannot be told.
int look_at(const std::string& name, EntryKind* kind) {
    *kind = EntryKind::MISSING;
    if (name.empty()) return fail_with_number(ERR_NOT_FOUND, 0);
    HANDLE handle = open_attributes_only(name, false);
    if (handle == INVALID_HANDLE_VALUE) {
        fail_with(FileOperation::OPEN_GENERATION, GetLastError());
        return error_number == ERR_NOT_FOUND ? 0 : -1;
    }
    FILE_ATTRIBUTE_TAG_INFO information;
    bool told = attributes_of(handle, &information);
    DWORD type = GetFileType(handle);
    CloseHandle(handle);
    if (!told) return fail_with_number(ERR_ACCESS);
    *kind = type != FILE_TYPE_DISK ? EntryKind::OTHER
                                   : kind_of_attributes(information.FileAttributes, information.ReparseTag);
    return 0;
}

// Opens an existing regular file for reading. The share mode lets others
// read and nobody write, for as long as the handle is open: a process that
// holds the file open for writing keeps this open out, and this handle
// keeps writers out. A folder or a device is refused. A generation is
// opened as itself, never through a link: a link there is refused, and
// any other reparse point is opened once more through its filter, which
// gives its data (a placeholder's or a compressed file's), while the first
// handle, which shares no deletion, holds the name to the same file.
//
// A file that its own program holds open for writing, sharing reading
// (a log, a settings file kept open), is opened sharing writing too: it
// can never be read otherwise. Its copy is then watched (see
// watch_for_writers); a holder that shares no reading keeps it out.
int open_existing(const char* name, FileOperation operation) {
    bool as_generation = operation == FileOperation::OPEN_GENERATION;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
    std::wstring path = system_name(name);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                flags | (as_generation ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    bool shared_with_writers = false;
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION && !as_generation) {
        handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, flags, nullptr);
        shared_with_writers = true;
    }
    if (handle == INVALID_HANDLE_VALUE) return fail_with(operation, GetLastError());
    FILE_ATTRIBUTE_TAG_INFO information;
    bool regular = GetFileType(handle) == FILE_TYPE_DISK && attributes_of(handle, &information) &&
                   (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                   !(as_generation && is_link(information.FileAttributes, information.ReparseTag));
    if (regular && as_generation && (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        HANDLE through = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
        if (through == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            CloseHandle(handle);
            return fail_with(operation, code);
        }
        regular = identity_of(through) == identity_of(handle);
        CloseHandle(handle);
        handle = through;
    }
    if (!regular) {
        CloseHandle(handle);
        return fail_with_number(ERR_ACCESS);
    }
    KeptFile file;
    file.handle = handle;
    file.shared_with_writers = shared_with_writers;
    return keep(file);
}

// The longest name NTFS and FAT take, in UTF-16 units: room for a
// temporary name counts as bytes here, which is never more.
constexpr std::size_t LONGEST_NAME = 255;

// A file written this recently when the watch begins may be in the middle
// of its writer's work: between two of its writes nothing shows.
constexpr long long RECENT_WRITE = 10LL * 1000 * 10;  // 10 ms in units of 100 ns

// The file's times of its last change and last write and its size: true,
// or false when they cannot be had.
bool look_of(HANDLE handle, LARGE_INTEGER* changed_at, LARGE_INTEGER* written_at, LARGE_INTEGER* size) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        return false;
    }
    *changed_at = basic.ChangeTime;
    *written_at = basic.LastWriteTime;
    *size = standard.EndOfFile;
    return true;
}

// Marks the open file to be erased when its last handle closes, or takes
// the mark back: true when done.
bool mark_for_erasure(HANDLE handle, bool erase) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = erase ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// A try at a temporary name (make_under_temporary_name) as the call's
// success and the system's last error tell it.
NameTry name_try(bool made) {
    if (made) return NameTry::MADE;
    DWORD code = GetLastError();
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? NameTry::TAKEN : NameTry::FAILED;
}

// The failure of tries that made nothing: every name taken is access
// denied, any other failure the system's last error.
int failure_of(NameTry outcome, FileOperation operation, int result = -1) {
    return outcome == NameTry::TAKEN ? fail_with_number(ERR_ACCESS, result)
                                     : fail_with(operation, GetLastError(), result);
}

// A hidden new file with `attributes` under a temporary name beside
// `name` (its name in `temporary`), shared with nobody but a rename, and
// marked to be erased when its handle closes, so that a process ended at
// any moment (killed, or at a logoff) leaves nothing of it. Its handle, or
// INVALID_HANDLE_VALUE with the error number set.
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

}  // namespace

void note_out_of_memory() {
    error_number = ERR_SYSTEM;
    system_return_code = ERROR_NOT_ENOUGH_MEMORY;
}

int error_number_for(FileOperation operation, int code) {
    return error_number_in(ERROR_MAPPINGS, sizeof ERROR_MAPPINGS / sizeof ERROR_MAPPINGS[0], operation, code);
}

int open_for_reading(const char* name) { return open_existing(name, FileOperation::OPEN_FOR_READING); }

int open_generation(const char* name) { return open_existing(name, FileOperation::OPEN_GENERATION); }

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

namespace {

bool attribute_set(HANDLE handle, DWORD attribute) {
    FILE_BASIC_INFO basic;
    return GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0 &&
           (basic.FileAttributes & attribute) != 0;
}

// Whether the volume of the open file keeps access lists (FAT and exFAT
// keep none).
bool keeps_access_lists(HANDLE handle) {
    DWORD flags = 0;
    return GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) != 0 &&
           (flags & FILE_PERSISTENT_ACLS) != 0;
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
    std::string temporary;
    HANDLE handle = create_erased_on_close(file.new_name, FILE_ATTRIBUTE_ENCRYPTED, &temporary);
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

// The owner of a new file is whoever creates it: only the access list can
// follow the file's.
int give_ownership_of(int, int) { return 0; }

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

long read_block(int handle, void* buffer, unsigned count) {
    DWORD got = 0;
    if (!ReadFile(system_handle(handle), buffer, count, &got, nullptr)) {
        DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
        return fail_with(FileOperation::HANDLE, code);
    }
    return static_cast<long>(got);
}

long read_full_block(int handle, void* buffer, unsigned count) {
    unsigned filled = 0;
    while (filled < count) {
        long got = read_block(handle, static_cast<char*>(buffer) + filled, count - filled);
        if (got < 0) return -1;
        if (got == 0) break;
        filled += static_cast<unsigned>(got);
    }
    return static_cast<long>(filled);
}

namespace {

// Runs `work` with the handle's position at `offset`, then puts the
// position back where it was.
template <typename Work>
long at_offset(int handle, long long offset, Work work) {
    HANDLE system = system_handle(handle);
    LARGE_INTEGER zero = {};
    LARGE_INTEGER was;
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(system, zero, &was, FILE_CURRENT) || !SetFilePointerEx(system, to, nullptr, FILE_BEGIN)) {
        return fail_with(FileOperation::HANDLE, GetLastError());
    }
    long result = work();
    SetFilePointerEx(system, was, nullptr, FILE_BEGIN);
    return result;
}

}  // namespace

long read_full_block_at(int handle, void* buffer, unsigned count, long long offset) {
    return at_offset(handle, offset, [&] { return read_full_block(handle, buffer, count); });
}

long write_block_at(int handle, const void* buffer, unsigned count, long long offset) {
    return at_offset(handle, offset, [&] { return write_block(handle, buffer, count); });
}

// A file opened denying writing needs no watch: no writer can come while
// it is open, as under a lease that never breaks, and no copy can be torn.
// One shared with its writer is watched through its times of change and
// last write and its size, from before the first read to after the last,
// and a copy of it is read once more before it gets its name.
void watch_for_writers(int handle) {
    KeptFile* file = file_of(handle);
    if (file == nullptr || !file->shared_with_writers) return;
    file->watched = look_of(file->handle, &file->changed_at, &file->written_at, &file->size);
    FILETIME now_time;
    GetSystemTimePreciseAsFileTime(&now_time);
    long long now = (static_cast<long long>(now_time.dwHighDateTime) << 32) | now_time.dwLowDateTime;
    file->written_just_now = now - std::max(file->changed_at.QuadPart, file->written_at.QuadPart) < RECENT_WRITE;
}

bool watched_by_lease(int handle) {
    KeptFile* file = file_of(handle);
    return file == nullptr || !file->shared_with_writers;
}

bool writer_came(int handle) {
    KeptFile* file = file_of(handle);
    if (file == nullptr || !file->shared_with_writers) return false;
    LARGE_INTEGER changed_at, written_at, size;
    if (!file->watched || file->written_just_now || !look_of(file->handle, &changed_at, &written_at, &size)) {
        return true;
    }
    return changed_at.QuadPart != file->changed_at.QuadPart || written_at.QuadPart != file->written_at.QuadPart ||
           size.QuadPart != file->size.QuadPart;
}

// No lease is ever taken here.
bool lease_broken() { return false; }

// The file systems here share no extents with the means this program uses,
// nor does it look for holes: the copy goes block by block.
int clone_file(int, int) { return 0; }
int copy_in_kernel(int, int, long long, long long*) { return 0; }
bool may_have_holes(int) { return false; }
bool has_allocated_blocks(int) { return true; }
int next_data_range(int, long long, long long*, long long*) { return 2; }
bool share_every_extent(int, int) { return false; }

int set_file_size(int handle, long long size) {
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(system_handle(handle), FileEndOfFileInfo, &end, sizeof end)) {
        return fail_with(FileOperation::HANDLE, GetLastError());
    }
    return 0;
}

long long real_file_size(int handle) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(system_handle(handle), &size)) return fail_with(FileOperation::HANDLE, GetLastError());
    return size.QuadPart;
}

long write_block(int handle, const void* buffer, unsigned count) {
    DWORD put = 0;
    if (!WriteFile(system_handle(handle), buffer, count, &put, nullptr)) {
        return fail_with(FileOperation::HANDLE, GetLastError());
    }
    if (put < count) return fail_with_number(ERR_SHORT_WRITE);
    return static_cast<long>(put);
}

int at_end_of_file(int handle) {
    HANDLE system = system_handle(handle);
    LARGE_INTEGER zero = {};
    LARGE_INTEGER position;
    LARGE_INTEGER size;
    if (!SetFilePointerEx(system, zero, &position, FILE_CURRENT) || !GetFileSizeEx(system, &size)) {
        return fail_with(FileOperation::HANDLE, GetLastError());
    }
    return position.QuadPart >= size.QuadPart ? 1 : 0;
}

// Read and write for everyone, less write where the file is read-only: the
// access list, not these bits, decides who may read.
int permission_bits(int handle) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!information_of(system_handle(handle), &information)) return fail_with(FileOperation::HANDLE, GetLastError());
    return (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
}

int start_writeback(int) { return 0; }

int flush_file(int handle) {
    if (!FlushFileBuffers(system_handle(handle))) return fail_with(FileOperation::HANDLE, GetLastError());
    return 0;
}

int close_file(int handle) {
    KeptFile* file = file_of(handle);
    if (file == nullptr) return fail_with_number(ERR_BAD_HANDLE);
    if (!file->temporary_name.empty()) {
        discard_new_file(handle);
        return 0;
    }
    bool closed = CloseHandle(file->handle) != 0;
    release(*file);
    return closed ? 0 : fail_with_number(ERR_BAD_HANDLE);
}

int erase_file(const char* name) {
    if (!DeleteFileW(system_name(name).c_str())) return fail_with(FileOperation::ERASE, GetLastError());
    return 0;
}

// Within one volume, never by copying (no MOVEFILE_COPY_ALLOWED): a move
// to another volume fails as one across file systems.
int rename_file(const char* old_name, const char* new_name) {
    if (!MoveFileExW(system_name(old_name).c_str(), system_name(new_name).c_str(), 0)) {
        return fail_with(FileOperation::RENAME, GetLastError(), 1);
    }
    return 0;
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

// What is moved aside is to be erased, and DeleteFileW refuses a read-only
// file: such a file is not moved either, so that the rotation stops before
// anything has moved instead of leaving it behind under its temporary name.
int move_aside(const char* name, const std::string& tag, std::string* aside) {
    DWORD attributes = GetFileAttributesW(system_name(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail_with(FileOperation::RENAME, GetLastError(), 1);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return fail_with_number(ERR_ACCESS, 1);
    NameTry moved = make_under_temporary_name(name, tag, LONGEST_NAME, [&](const std::string& tried) {
        return name_try(MoveFileExW(system_name(name).c_str(), system_name(tried).c_str(), 0) != 0);
    }, aside);
    return moved == NameTry::MADE ? 0 : failure_of(moved, FileOperation::RENAME, 1);
}

int probe_generation(const char* name) {
    EntryKind kind = EntryKind::MISSING;
    if (look_at(name, &kind) != 0) return -1;
    if (kind == EntryKind::MISSING) return 0;
    return kind == EntryKind::REGULAR_FILE ? 1 : fail_with_number(ERR_ACCESS);
}

// Names of up to 255 UTF-16 units (name_length), which is what NTFS, FAT
// and ReFS take.
std::size_t longest_name_in(const char*) { return 255; }

int open_folder(const char* name) {
    // Its attributes are all the folder's handle is for: its identity names its lock.
    HANDLE handle = open_attributes_only(name, true);
    if (handle == INVALID_HANDLE_VALUE) return fail_with(FileOperation::OPEN_FOR_READING, GetLastError());
    KeptFile file;
    file.handle = handle;
    file.folder_name = name;
    return keep(file);
}

int unlock_folder(int handle) {
    KeptFile* file = file_of(handle);
    if (file == nullptr) return fail_with_number(ERR_BAD_HANDLE);
    release_mutex(*file);
    return 0;
}

int read_folder(int handle, const std::function<void(const FolderEntry&)>& each) {
    KeptFile* file = file_of(handle);
    if (file == nullptr) return fail_with_number(ERR_BAD_HANDLE);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(system_name(in_folder(file->folder_name, "*")).c_str(), FindExInfoBasic,
                                     &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return fail_with(FileOperation::OPEN_FOR_READING, GetLastError());
    do {
        std::string name = narrow(found.cFileName);
        if (name != "." && name != "..") {
            each(FolderEntry{name, kind_of_attributes(found.dwFileAttributes, found.dwReserved0)});
        }
    } while (FindNextFileW(search, &found));
    DWORD code = GetLastError();
    FindClose(search);
    return code == ERROR_NO_MORE_FILES ? 0 : fail_with(FileOperation::HANDLE, code);
}

int entry_kind_in(int handle, const std::string& name, EntryKind* kind) {
    *kind = EntryKind::MISSING;
    KeptFile* file = file_of(handle);
    if (file == nullptr) return fail_with_number(ERR_BAD_HANDLE);
    return look_at(in_folder(file->folder_name, name), kind);
}

// The system tells that names changed, not which: every change asks for a
// new reading.
FolderChanges folder_changes(int handle, std::vector<std::string>*) {
    KeptFile* file = file_of(handle);
    if (file == nullptr) return FolderChanges::UNKNOWN;
    if (file->folder_changes == nullptr) {
        HANDLE changes = FindFirstChangeNotificationW(system_name(file->folder_name).c_str(), FALSE,
                                                      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
        if (changes != INVALID_HANDLE_VALUE) file->folder_changes = changes;
        return FolderChanges::UNKNOWN;
    }
    if (WaitForSingleObject(file->folder_changes, 0) != WAIT_OBJECT_0) return FolderChanges::NONE;
    if (!FindNextChangeNotification(file->folder_changes)) {
        FindCloseChangeNotification(file->folder_changes);
        file->folder_changes = nullptr;
    }
    return FolderChanges::UNKNOWN;
}

// A folder cannot be locked itself: a mutex named after the folder's
// identity stands for it, and a mutex has no shared form: a shared lock is
// an exclusive one. It is in the global namespace, so that runs in every
// session (a service's in session 0, a user's in theirs) exclude each
// other; where that mutex cannot be created or opened (another account
// made it and its access list keeps this one out), in the session's own.
int lock_folder(int handle, bool) {
    KeptFile* file = file_of(handle);
    std::string identity = file != nullptr ? identity_of(file->handle) : "";
    if (identity.empty()) return fail_with_number(ERR_BAD_HANDLE);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, wide("Global\\keepgen-folder-" + identity).c_str());
    if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        mutex = CreateMutexW(nullptr, FALSE, wide("Local\\keepgen-folder-" + identity).c_str());
    }
    if (mutex == nullptr) return fail_with(FileOperation::HANDLE, GetLastError());
    DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        file->folder_mutex = mutex;
        return 1;
    }
    CloseHandle(mutex);
    return waited == WAIT_TIMEOUT ? 0 : fail_with(FileOperation::HANDLE, GetLastError());
}

void pause_briefly() { Sleep(20); }

int rewind_file(int handle) {
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(system_handle(handle), start, nullptr, FILE_BEGIN)) {
        return fail_with(FileOperation::HANDLE, GetLastError());
    }
    return 0;
}

// No facts are recorded beside a file's bytes here: every set is as one
// without them on Linux.
Recorded record_fact(int, const char*, const std::string&) { return Recorded::NOT_TAKEN; }

int recorded_fact(const char*, const char*, std::string*) { return 0; }

// Every size is read as it is from the handle here.
long long size_at_open(int) { return -1; }

bool is_single_named_file(const char* name) {
    unsigned long links = 0;
    return !file_identity(name, false, &links).empty() && links < 2 && probe_generation(name) == 1;
}

unsigned long long file_number_of(int handle) {
    BY_HANDLE_FILE_INFORMATION information;
    return information_of(system_handle(handle), &information) ? file_index_of(information) : 0;
}

unsigned long long file_number_at(const char* name, bool follow) {
    HANDLE handle = open_attributes_only(name, follow);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION information;
    bool known = information_of(handle, &information);
    CloseHandle(handle);
    return known ? file_index_of(information) : 0;
}

std::string file_identity(const char* name, bool follow, unsigned long* links) {
    HANDLE handle = open_attributes_only(name, follow);
    if (handle == INVALID_HANDLE_VALUE) return "";
    BY_HANDLE_FILE_INFORMATION information;
    bool counted = links == nullptr || information_of(handle, &information);
    std::string identity = identity_of(handle);
    CloseHandle(handle);
    if (!counted) return "";
    if (links != nullptr) *links = information.nNumberOfLinks;
    return identity;
}

// Windows documents no flush of a folder's names for programs (a whole
// volume's needs administrative rights, and MOVEFILE_WRITE_THROUGH makes
// durable only a move that copies, which is never made here): the names
// are as durable as the file system's log of its metadata makes them.
int flush_changed_folders() { return 0; }
