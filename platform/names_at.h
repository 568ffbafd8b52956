// Names in an open folder. The store looks at, opens, renames, erases and
// links every name of a set at the handle of the folder that holds it, and
// never follows a symbolic link there, so that nothing a path leads
// through can be swapped between a check and the step that relies on it.
// Each open also gives one look at what it opened, which the steps after
// it are handed instead of looking again.
#pragma once

#include <string>

#include "platform/folders.h"

// What one look at a file or folder tells.
struct Look {
    EntryKind kind = EntryKind::MISSING;
    const char* other_kind = "";    // EntryKind::OTHER: what it is ("a FIFO", "a socket", "a device")
    unsigned long long device = 0;
    unsigned long long number = 0;  // the file's number on its device (inode)
    unsigned long links = 0;        // how many names the file has
    std::string owner;              // as owner_shown shows it when it must be named
    std::string group;
    unsigned permissions = 0;       // the permission bits, 07777
    // Someone but the owner (and the system's administrator) may write it:
    // a group or other write bit, or an access list entry that allows it.
    bool others_may_write = false;
    long long size = 0;
    long long blocks = 0;           // of 512 bytes, taken on the disk
    // Whether the size tells where the content ends (not on /proc, /sys and
    // their kind, whose files end where a read gives nothing).
    bool size_real = true;
    long long modified = 0;         // the last change of content, seconds since 1970
    long long modified_ns = 0;      // ... and its nanoseconds
    long long changed = 0;          // the last change of content or status, seconds
    long long changed_ns = 0;
    // What tells this file from an earlier one that had the same number on
    // the device (its birth time, in nanoseconds); 0 where the file system
    // tells nothing of it.
    unsigned long long birth = 0;

    bool same_file_as(const Look& other) const { return device == other.device && number == other.number; }
};

// How open_at opens a name.
enum class Opening {
    // The file to back up or compare, for reading: a read lease where one
    // can be had, and shared locks, which keep lock-respecting writers out
    // until close_file; a file locked against them is refused (ERR_ACCESS).
    FILE,
    // A generation, for reading: the same locks; never a link.
    GENERATION,
    // A file to rewrite in place, for reading and writing, with exclusive
    // locks that keep every lock-respecting reader and writer out.
    REWRITING,
};

// Looks at `name` in the open folder without following a link there: 0
// with what stands there in `look` (EntryKind::MISSING, and ERR_NOT_FOUND
// set, when nothing does: the result is then -1 too); -1 with the error
// number otherwise.
int look_at(int folder, const std::string& name, Look* look);

// Looks at the file or folder open on `handle`: 0, or -1.
int look_at_handle(int handle, Look* look);

// What open_at opened: the handle (-1 when it failed, with the error
// number set), the look that the open itself gave, whether a lease keeps
// writers out (Opening::FILE: see writer_watch.h), and, for a refusal,
// whether it was another process's lock.
struct Opened {
    int handle = -1;
    Look look;
    bool leased = false;
    bool locked = false;
};

// Opens the regular file `name` of the open folder as `how` says, never
// through a symbolic link at the name (ERR_ACCESS), never a device, FIFO or
// folder (ERR_ACCESS), and looks at what it opened. Where a look at the
// name was made before (`expected`, not null), the file opened must be the
// one it found, or the open is refused (ERR_NOT_FOUND: the name was taken
// away meanwhile).
Opened open_at(int folder, const std::string& name, Opening how, const Look* expected = nullptr);

// Opens the folder that `path` names, relative to the open folder `folder`
// (an absolute path as it is), every link on the way followed as the
// system follows them: the handle, or -1.
int open_folder_at(int folder, const std::string& path);

// The text of the symbolic link `name` in the open folder: true, or false
// when it is none.
bool read_link_at(int folder, const std::string& name, std::string* text);

// Renames `from` to `to` in the open folder, never replacing a name that
// exists (a dangling link counts as one): 0, or 1 on failure.
int rename_at(int folder, const std::string& from, const std::string& to);

// Erases `name` in the open folder: 0, or -1.
int erase_at(int folder, const std::string& name);

// Renames `name` of the open folder to a free temporary hidden name there
// with `tag` (see temporary_names.h; `owner` for a name cut short), never
// replacing anything, and stores the name it got in `aside`: 0, or 1 on
// failure.
int move_aside_at(int folder, const std::string& name, const std::string& tag, const std::string& owner,
                  std::string* aside);

// Makes an empty file, readable and writable by its owner only, under a
// free temporary hidden name beside `name` in the open folder, with `tag`,
// and stores that name in `made`: 0, or -1.
int create_empty_temporary_at(int folder, const std::string& name, const std::string& tag, const std::string& owner,
                              std::string* made);

// Flushes the names given, erased and renamed in the open folder to stable
// storage, so that they survive a power cut: 0, or -1 with the error
// number (a file system that cannot flush a folder at all is no failure).
int flush_folder(int folder);

// Who holds a lock that excludes this process's on the file or folder that
// `look` is of, as the system lists the locks: true with the process's
// number and its owner; false when that cannot be told.
bool find_lock_holder(const Look& look, long* process, std::string* owner);

// Whether `owner` (a Look's owner) is the user this program runs as.
bool is_runners(const std::string& owner);

// An owner as the program's lines name one ("user 1000").
std::string owner_shown(const std::string& owner);

// How a user gives files the owner `owner`, as a line's advice says it
// ("chown them to user 1000").
std::string owner_change_told(const std::string& owner);

// Whether the sizes of the files on the file system of the open file or
// folder tell where their content ends (see Look::size_real).
bool sizes_are_real(int handle);
