// What the Linux file services share among their files (not for the layers
// above): the retrying opens, the handle's entry under /proc, the move that
// never replaces, and what a mode says a file is.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/types.h>

#include "platform/folders.h"
#include "platform/temporary_names.h"

// The longest file name where the file system does not tell its own.
constexpr std::size_t LONGEST_NAME = 255;

// A file of at most this many bytes is read at once, without asking the
// system for hints or extent maps, which cost more than its reading.
constexpr long long SMALL_FILE = 64LL * 1024;

// open(2) and openat(2) without blocking (a FIFO or a device must not hang
// us), retried on EINTR and after raising the handle limit on EMFILE.
int open_retrying(const char* name, int flags, mode_t mode);
int openat_retrying(int folder, const char* name, int flags, mode_t mode);

// The handle's entry under /proc, through which its file can be named or
// opened again, and whether /proc is there to give one.
std::string proc_entry(int handle);
bool proc_is_there();

// A try at a temporary name (make_under_temporary_name) as a call's
// success and errno tell it.
inline NameTry name_try(bool made) { return made ? NameTry::MADE : errno == EEXIST ? NameTry::TAKEN : NameTry::FAILED; }

// Moves `old_name` to `new_name` in the open folder only if no entry of
// that name exists: 0, or -1 with errno set.
int move_without_replacing_at(int folder, const char* old_name, const char* new_name);

// Removes an access ACL that a folder's default ACL gave a new file, so that
// only its mode bits decide who may read it: true when it has none now.
bool remove_access_acl(int handle);

// What a file's mode says it is.
EntryKind kind_of(mode_t mode);
