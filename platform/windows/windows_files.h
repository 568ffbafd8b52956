// What the Windows file services share among their files (not for the
// layers above): the table of kept files behind the program's handles, the
// names of an open folder's entries, the open for attributes alone, a
// file's identity and its look, the new file erased on close, and the
// tries at temporary names.
#pragma once

#include <cstddef>
#include <string>
#include <windows.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/names_at.h"
#include "platform/temporary_names.h"

// The longest name NTFS, FAT and ReFS take, in UTF-16 units (name_length).
constexpr std::size_t LONGEST_NAME = 255;

// The program's handles are small numbers, as on other platforms; each
// stands for a system handle and what the program must know of it.
struct KeptFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE folder_mutex = nullptr;  // held by a locked folder
    std::string folder_name;        // an open folder: its name, which its entries' names are joined to
    // A new file (create_new_file_at) until it has its name: the name of
    // the folder it is made in, the name it is to get there, the temporary
    // name it has until then, and whose it is, for a temporary name cut
    // short. The temporary name is the file's own record: a new file that
    // is made again encrypted (copy_access_acl) gets another one.
    std::string new_file_folder;
    std::string new_name;
    std::string temporary_name;
    std::string new_file_owner;
    bool shared_with_writers = false;  // opened while another process holds it open for writing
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

// `name` in the folder named `folder`, joined as the folder was named
// ("C:" and "C:\" take the name as it is, "." gives the name alone).
std::string joined_name(const std::string& folder, const std::string& name);

// `name` in the open folder `folder`; empty when `folder` is not an open
// folder.
std::string name_in(int folder, const std::string& name);

// The form in which `name`, an entry of the folder named `folder` (a name
// its reading found, or one typed as a file's own name), is handed to the
// file functions: the folder's full path (GetFullPathNameW, which reads
// the folder's part as typed names are read) in the extended form
// ("\\?\\C:\\dir\\", "\\?\\UNC\\server\\share\\"), then the name exactly as
// it is, so that the system neither strips its trailing dots and blanks
// ("dot.ini.", "trail.ini ") nor takes it for a device ("aux.txt",
// "COM1.cfg"). A device's name alone ("NUL", "com1") is what a user types
// for the device: it is the file of that name where the folder holds one
// (only the extended form makes or finds such a file), else the device, as
// system_name gives it. A name with a separator (a path that a link's text
// gives) goes as system_name gives it.
std::wstring system_name_in(const std::string& folder, const std::string& name);

// The extended form of system_name_in, for any name.
std::wstring extended_name_in(const std::string& folder, const std::string& name);

// The same for `name` in the open folder `folder`: "" when `folder` is not
// an open folder.
std::wstring system_name_at(int folder, const std::string& name);

// What the attributes and reparse tag of a name say stands there: a link
// only for a tag that stands for another name (see is_link).
EntryKind kind_of_attributes(DWORD attributes, DWORD reparse_tag);

// A handle for the attributes and the security information of what stands
// at `name` (or for its attributes alone where its access list denies
// reading the security information), opened as the link itself unless
// `follow`: no share mode refuses such an open (sharing is checked only for
// access to data and for deletion), so a program that holds the file open,
// even sharing nothing, hides nothing. INVALID_HANDLE_VALUE when it cannot
// be opened.
HANDLE open_attributes_only(const std::wstring& name, bool follow);

// The same for a name as typed (see system_name).
HANDLE open_attributes_only(const std::string& name, bool follow);

// A file's volume and its file ID as the system gives them: the ID's
// bytes from the most significant on (a 64-bit index in the last 8).
struct FileId {
    unsigned long long volume = 0;
    unsigned char id[16] = {};
};

// The volume and file ID of the open file: FILE_ID_INFO's 128-bit ID, or,
// where the volume gives none (or one of all zeros), the 64-bit file
// index. False when neither can be had.
bool file_id_of(HANDLE handle, FileId* found);

// The file's number as a Look holds it, 64 bits: the file ID itself where
// it fits (NTFS's IDs are its 64-bit file references, the file index),
// else its low half with a mix of its high half (ReFS's 128-bit IDs), so
// that two IDs that share either half still get different numbers. The
// folder's lock is named after the whole ID (identity_of).
unsigned long long file_number_of(const FileId& id);

// What tells the open file from every other: its volume's serial number
// and its file ID, as "VVVVVVVVVVVVVVVV-IIII...I" (16 and 32 hexadecimal
// digits) of file_id_of: the whole 128-bit ID, which ReFS needs (its IDs
// do not fit the 64 bits of nFileIndex, and their low half alone can be
// shared by two files). Empty when it cannot be had.
std::string identity_of(HANDLE handle);

// Looks at the file or folder open on the system handle: 0, or -1 with the
// error number.
int look_of(HANDLE handle, Look* look);

// Whether the volume of the open file keeps access lists (FAT and exFAT
// keep none).
bool keeps_access_lists(HANDLE handle);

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

// The owner that a temporary name beside `name` cut short carries the
// hash of (see temporary_name_for): `owner`, or `name` itself, in the form
// in which the file system compares names, as the store looks for it.
std::string owner_for_hash(const std::string& name, const std::string& owner);

// A hidden new file with `attributes` under a temporary name beside `name`
// in the folder named `folder` (its own name in `temporary`; `owner` for a
// name cut short), shared with nobody but a rename, and marked to be
// erased when its handle closes, so that a process ended at any moment
// (killed, or at a logoff) leaves nothing of it. Its handle, or
// INVALID_HANDLE_VALUE with the error number set.
HANDLE create_erased_on_close(const std::string& folder, const std::string& name, DWORD attributes,
                              const std::string& owner, std::string* temporary);

// Marks the open file to be erased when its last handle closes, or takes
// the mark back: true when done.
bool mark_for_erasure(HANDLE handle, bool erase);
