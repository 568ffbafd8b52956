#include "platform/file_services.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>
#include <windows.h>

#include "platform/error_mapping.h"
#include "platform/folders.h"
#include "platform/new_files.h"
#include "platform/windows/links.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_files.h"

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

std::vector<KeptFile> open_files;

bool information_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    return GetFileInformationByHandle(handle, information) != 0;
}

// The 64-bit file index of the information.
unsigned long long file_index_of(const BY_HANDLE_FILE_INFORMATION& information) {
    return (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
}

// The attributes and reparse tag of the open file: true, or false when
// they cannot be had.
bool attributes_of(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO* information) {
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, information, sizeof *information) != 0;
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

}  // namespace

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

HANDLE open_attributes_only(const std::string& name, bool follow) {
    return CreateFileW(system_name(name).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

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

void note_out_of_memory() {
    error_number = ERR_SYSTEM;
    system_return_code = ERROR_NOT_ENOUGH_MEMORY;
}

int error_number_for(FileOperation operation, int code) {
    return error_number_in(ERROR_MAPPINGS, sizeof ERROR_MAPPINGS / sizeof ERROR_MAPPINGS[0], operation, code);
}

int open_for_reading(const char* name) { return open_existing(name, FileOperation::OPEN_FOR_READING); }

int open_generation(const char* name) { return open_existing(name, FileOperation::OPEN_GENERATION); }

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

int rewind_file(int handle) {
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(system_handle(handle), start, nullptr, FILE_BEGIN)) {
        return fail_with(FileOperation::HANDLE, GetLastError());
    }
    return 0;
}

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
