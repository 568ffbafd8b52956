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
#include "platform/paths.h"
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
    file = KeptFile();
}

std::string joined_name(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder == ".") return name;
    char last = folder.back();
    return folder + (last == '\\' || last == '/' || last == ':' ? "" : "\\") + name;
}

std::string name_in(int folder, const std::string& name) {
    KeptFile* file = file_of(folder);
    return file != nullptr && !file->folder_name.empty() ? joined_name(file->folder_name, name) : "";
}

std::wstring system_name_in(const std::string& folder, const std::string& name) {
    if (name.find_first_of("\\/") != std::string::npos) return system_name(joined_name(folder, name));
    std::wstring extended = extended_name_in(folder, name);
    if (!is_device_alone(wide(name)) || GetFileAttributesW(extended.c_str()) != INVALID_FILE_ATTRIBUTES) return extended;
    return system_name(joined_name(folder, name));
}

std::wstring extended_name_in(const std::string& folder, const std::string& name) {
    std::string joined = joined_name(folder, name);
    std::wstring own = wide(name);
    std::wstring place = wide(folder.empty() ? "." : folder);
    const std::wstring extended = L"\\\\?\\";
    std::wstring full;
    if (place.compare(0, extended.size(), extended) == 0) {
        full = place;
    } else {
        DWORD length = GetFullPathNameW(place.c_str(), 0, nullptr, nullptr);
        if (length == 0) return system_name(joined);
        full.assign(length, L'\0');
        length = GetFullPathNameW(place.c_str(), length, &full[0], nullptr);
        if (length == 0 || length >= full.size()) return system_name(joined);
        full.resize(length);
        // A folder of the device namespace ("\\.\\") stays as it is.
        if (full.compare(0, 4, L"\\\\.\\") == 0) return system_name(joined);
        full = full.compare(0, 2, L"\\\\") == 0 ? extended + L"UNC\\" + full.substr(2) : extended + full;
    }
    if (full.back() != L'\\') full += L'\\';
    return full + own;
}

std::wstring system_name_at(int folder, const std::string& name) {
    KeptFile* file = file_of(folder);
    return file != nullptr && !file->folder_name.empty() ? system_name_in(file->folder_name, name) : L"";
}

std::string owner_for_hash(const std::string& name, const std::string& owner) {
    return name_as_compared(owner.empty() ? name : owner);
}

// READ_CONTROL reads the owner and the access list. Like the attributes,
// it is no access that sharing is checked for; the owner of a file is
// always granted it, and a list can deny it to others, who then still get
// the attributes.
HANDLE open_attributes_only(const std::wstring& path, bool follow) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, sharing, nullptr, OPEN_EXISTING,
                                flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, sharing, nullptr, OPEN_EXISTING, flags, nullptr);
    }
    return handle;
}

HANDLE open_attributes_only(const std::string& name, bool follow) { return open_attributes_only(system_name(name), follow); }

bool file_id_of(HANDLE handle, FileId* found) {
    *found = FileId();
    FILE_ID_INFO full = {};
    BY_HANDLE_FILE_INFORMATION information;
    // A file system without 128-bit IDs may answer with an ID of 0, which
    // tells no file from another.
    bool full_known = GetFileInformationByHandleEx(handle, FileIdInfo, &full, sizeof full) &&
                      std::any_of(std::begin(full.FileId.Identifier), std::end(full.FileId.Identifier),
                                  [](BYTE byte) { return byte != 0; });
    if (full_known) {
        found->volume = full.VolumeSerialNumber;
        for (int index = 0; index < 16; ++index) found->id[index] = full.FileId.Identifier[15 - index];
        return true;
    }
    if (!information_of(handle, &information)) return false;
    found->volume = information.dwVolumeSerialNumber;
    unsigned long long index = file_index_of(information);
    for (int byte = 0; byte < 8; ++byte) found->id[15 - byte] = static_cast<unsigned char>(index >> (8 * byte));
    return true;
}

std::string identity_of(HANDLE handle) {
    FileId found;
    if (!file_id_of(handle, &found)) return "";
    char text[16 + 1 + 32 + 1];
    std::snprintf(text, sizeof text, "%016llx-", found.volume);
    for (int index = 0; index < 16; ++index) std::snprintf(text + 17 + 2 * index, 3, "%02x", found.id[index]);
    return text;
}

void note_out_of_memory() {
    error_number = ERR_SYSTEM;
    system_return_code = ERROR_NOT_ENOUGH_MEMORY;
}

int error_number_for(FileOperation operation, int code) {
    return error_number_in(ERROR_MAPPINGS, sizeof ERROR_MAPPINGS / sizeof ERROR_MAPPINGS[0], operation, code);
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

// Windows reads ahead of a file read in order by itself, and tells no
// one whether a range is in memory.
long read_block_in_memory_at(int, void*, unsigned, long long) { return NOT_IN_MEMORY; }

void read_ahead(int, long long, long long) {}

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

long long file_size(int handle) {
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
    // A new file that never got its name goes as discard_new_file lets it go.
    if (!file->temporary_name.empty()) {
        NewFile unnamed;
        unnamed.handle = handle;
        discard_new_file(unnamed);
        return 0;
    }
    bool closed = CloseHandle(file->handle) != 0;
    release(*file);
    return closed ? 0 : fail_with_number(ERR_BAD_HANDLE);
}

int rewind_file(int handle) {
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(system_handle(handle), start, nullptr, FILE_BEGIN)) {
        return fail_with(FileOperation::HANDLE, GetLastError());
    }
    return 0;
}
