// What the Windows file services share among their files (not for the
// layers above): the table of kept files behind the program's handles, the
// open for attributes alone, a file's identity, the look at a name, the new
// file erased on close, and the tries at temporary names.
#pragma once

#include <cstddef>
#include <string>
#include <windows.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/temporary_names.h"

// The longest name NTFS and FAT take, in UTF-16 units: room for a
// temporary name counts as bytes here, which is never more.
constexpr std::size_t LONGEST_NAME = 255;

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

// Keeps `file` under the lowest free handle, which it returns.
int keep(const KeptFile& file);

// The kept file of `handle`: nullptr for a handle that is not open.
KeptFile* file_of(int handle);

// The system's handle behind `handle`: INVALID_HANDLE_VALUE for a handle
// that is not open.
HANDLE system_handle(int handle);

// Lets go of the mutex that stands for a locked folder's lock, if held.
void release_mutex(KeptFile& file);

// Lets go of what the kept file holds besides its system handle (which the
// caller closes) and frees its place in the table.
void release(KeptFile& file);

// What the attributes and reparse tag of a name say stands there: a link
// only for a tag that stands for another name (see is_link).
EntryKind kind_of_attributes(DWORD attributes, DWORD reparse_tag);

// A handle for the attributes alone of what stands at `name`, opened as
// the link itself unless `follow`: no share mode refuses such an open
// (sharing is checked only for access to data and for deletion), so a
// program that holds the file open, even sharing nothing, hides nothing.
// INVALID_HANDLE_VALUE when it cannot be opened.
HANDLE open_attributes_only(const std::string& name, bool follow);

// What tells the open file from every other: its volume's serial number
// and its file ID, as "VVVVVVVVVVVVVVVV-IIII...I" (16 and 32 hexadecimal
// digits). FILE_ID_INFO gives the whole 128-bit ID, which ReFS needs (its
// IDs do not fit the 64 bits of nFileIndex, and their low half alone can
// be shared by two files); where the volume gives none, the 64-bit index.
// Empty when neither can be had.
std::string identity_of(HANDLE handle);

// What stands at `name`, told by a handle for its attributes alone, opened
// as the link itself where one stands (open_attributes_only): 0 with the
// kind (MISSING, with ERR_NOT_FOUND set, when nothing stands there); -1
// with the error number when it cannot be told.
int look_at(const std::string& name, EntryKind* kind);

// A try at a temporary name (make_under_temporary_name) as the call's
// success and the system's last error tell it.
inline NameTry name_try(bool made) {
    if (made) return NameTry::MADE;
    DWORD code = GetLastError();
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? NameTry::TAKEN : NameTry::FAILED;
}

// The failure of tries that made nothing: every name taken is access
// denied, any other failure the system's last error.
inline int failure_of(NameTry outcome, FileOperation operation, int result = -1) {
    return outcome == NameTry::TAKEN ? fail_with_number(ERR_ACCESS, result)
                                     : fail_with(operation, GetLastError(), result);
}

// A hidden new file with `attributes` under a temporary name beside
// `name` (its name in `temporary`), shared with nobody but a rename, and
// marked to be erased when its handle closes, so that a process ended at
// any moment (killed, or at a logoff) leaves nothing of it. Its handle, or
// INVALID_HANDLE_VALUE with the error number set.
HANDLE create_erased_on_close(const std::string& name, DWORD attributes, std::string* temporary);
