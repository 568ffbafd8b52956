// What the Linux file services share among their files (not for the layers
// above): the retrying open, the handle's entry under /proc, the folders
// whose names changed, the move that never replaces, and what is known of
// each open handle.
#pragma once

#include <cerrno>
#include <string>
#include <sys/types.h>

#include "platform/folders.h"
#include "platform/temporary_names.h"
// The longest file name where the file system does not tell its own.
constexpr std::size_t LONGEST_NAME = 255;

// open(2) without blocking (a FIFO or a device must not hang us), retried on
// EINTR and after raising the handle limit on EMFILE.
int open_retrying(const char* name, int flags, mode_t mode);

// The handle's entry under /proc, through which its file can be named or
// opened again, and whether /proc is there to give one.
std::string proc_entry(int handle);
bool proc_is_there();

// The folder part of a name: up to its last '/', "." when it has none.
std::string folder_of(const std::string& name);

// Records that a name was given, erased or renamed in the folder of `name`,
// for flush_changed_folders.
void note_changed_folder(const char* name);

// A try at a temporary name (make_under_temporary_name) as a call's
// success and errno tell it.
inline NameTry name_try(bool made) { return made ? NameTry::MADE : errno == EEXIST ? NameTry::TAKEN : NameTry::FAILED; }

// Moves `old_name` to `new_name` only if no entry of that name exists:
// 0, or -1 with errno set.
int move_without_replacing(const char* old_name, const char* new_name);

// Whether the size of an open file tells its content (not on /proc, /sys
// and their kind, where the end is where a read returns 0); and the end of
// what is known of a handle, as it is closed.
bool size_is_real(int handle);
void forget_handle(int handle);

// Removes an access ACL that a folder's default ACL gave a new file, so that
// only its mode bits decide who may read it: true when it has none now.
bool remove_access_acl(int handle);

// Ends the watch of watch_for_writers on a handle about to be closed.
void stop_watching(int handle);

// Ends the watch of folder_changes on a folder handle about to be closed.
void forget_folder(int handle);

// What a file's mode says it is.
EntryKind kind_of(mode_t mode);
