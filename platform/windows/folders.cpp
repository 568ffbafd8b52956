#include "platform/folders.h"

#include <functional>
#include <string>
#include <windows.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/windows/links.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_files.h"

EntryKind kind_of_attributes(DWORD attributes, DWORD reparse_tag) {
    if (is_link(attributes, reparse_tag)) return EntryKind::SYMBOLIC_LINK;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::FOLDER;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::OTHER;
    return EntryKind::REGULAR_FILE;
}

// Names of up to 255 UTF-16 units (name_length), which is what NTFS, FAT
// and ReFS take.
std::size_t longest_name_in(int) { return LONGEST_NAME; }

// Its attributes and owner are all the folder's handle is for: its
// identity names its lock, and its entries are named by joining their
// names to its own. A folder that may be searched but not read is opened
// all the same: only its reading fails.
int open_folder(const char* name) {
    HANDLE handle = open_attributes_only(std::string(name), true);
    if (handle == INVALID_HANDLE_VALUE) return fail_with(FileOperation::OPEN_FOR_READING, GetLastError());
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(handle);
        return fail_with(FileOperation::OPEN_FOR_READING, ERROR_DIRECTORY);
    }
    KeptFile file;
    file.handle = handle;
    file.folder_name = *name != '\0' ? name : ".";
    return keep(file);
}

namespace {

// FILE_CASE_SENSITIVE_INFORMATION, which the headers here do not have.
struct CaseSensitiveInformation {
    ULONG flags;
};
constexpr ULONG CASE_SENSITIVE_FOLDER = 0x1;  // FILE_CS_FLAG_CASE_SENSITIVE_DIR

}  // namespace

// The folder's own flag (FileCaseSensitiveInfo, Windows 10 1803 and later,
// which fsutil file setCaseSensitiveInfo and WSL set): where it cannot be
// asked, the folder compares names without regard to case, as Windows's
// folders do.
bool compares_names_exactly(int handle) {
    HANDLE system = system_handle(handle);
    if (system == INVALID_HANDLE_VALUE) return false;
    CaseSensitiveInformation information = {};
    return GetFileInformationByHandleEx(system, FileCaseSensitiveInfo, &information, sizeof information) &&
           (information.flags & CASE_SENSITIVE_FOLDER) != 0;
}

int unlock_folder(int handle) {
    KeptFile* file = file_of(handle);
    if (file == nullptr) return fail_with_number(ERR_BAD_HANDLE);
    release_mutex(*file);
    return 0;
}

// The reading tells every entry's kind (its attributes and reparse tag):
// nothing is looked up.
int read_folder(int handle, const std::function<void(const FolderEntry&)>& each,
                const std::function<bool(const char*)>&) {
    KeptFile* file = file_of(handle);
    if (file == nullptr || file->folder_name.empty()) return fail_with_number(ERR_BAD_HANDLE);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(system_name_in(file->folder_name, "*").c_str(), FindExInfoBasic,
                                     &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return fail_with(FileOperation::OPEN_FOR_READING, GetLastError());
    do {
        std::string name = narrow(found.cFileName);
        if (name != "." && name != "..") {
            each(FolderEntry{name.c_str(), name.size(), kind_of_attributes(found.dwFileAttributes, found.dwReserved0)});
        }
    } while (FindNextFileW(search, &found));
    DWORD code = GetLastError();
    FindClose(search);
    return code == ERROR_NO_MORE_FILES ? 0 : fail_with(FileOperation::HANDLE, code);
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

namespace {

// The mark of a waiting run: an event named after the folder's identity,
// set by each waiting run at every look at the lock, and taken back by the
// holder that sees it.
HANDLE waiting_event(int handle) {
    KeptFile* file = file_of(handle);
    std::string identity = file != nullptr ? identity_of(file->handle) : "";
    if (identity.empty()) return nullptr;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide("Global\\keepgen-waiting-" + identity).c_str());
    if (event == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        event = CreateEventW(nullptr, TRUE, FALSE, wide("Local\\keepgen-waiting-" + identity).c_str());
    }
    return event;
}

}  // namespace

int announce_waiting(int handle) {
    HANDLE event = waiting_event(handle);
    if (event == nullptr) return -1;
    BOOL set = SetEvent(event);
    CloseHandle(event);
    return set ? 0 : -1;
}

// A waiting run sets the mark again at its next look; nothing to take back.
void withdraw_waiting(int) {}

bool someone_waits(int handle) {
    HANDLE event = waiting_event(handle);
    if (event == nullptr) return false;
    bool waits = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    if (waits) ResetEvent(event);
    CloseHandle(event);
    return waits;
}

void pause_briefly() { Sleep(20); }
