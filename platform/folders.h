// Folders: opening and reading them, their lock, and the longest name
// they take.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The longest file name that the open folder's file system takes, in the
// units of name_length (255 when it cannot be told).
std::size_t longest_name_in(int folder);

// Opens a folder for reading, or where it may be searched but not read,
// for working on its names alone (it then cannot be read, locked or
// flushed): the handle, or -1. Close it with close_file.
int open_folder(const char* name);

// Whether the open folder tells apart names that differ only in case
// (every folder on Linux; on Windows a case-sensitive one, as WSL makes
// them on NTFS), so that names of it compare exactly there
// (name_as_compared with `exactly`).
bool compares_names_exactly(int folder);

// Takes an exclusive flock(2) lock on the open folder without waiting (or,
// when `shared`, one that other shared holders may hold too): 1 when taken,
// 0 when another process holds a lock that excludes it, -1 when the folder
// cannot be locked at all. The lock lasts until the handle is closed.
int lock_folder(int handle, bool shared = false);

// Lets go of the lock that lock_folder took, keeping the folder open for the
// next one: 0, or -1.
int unlock_folder(int handle);

// A run that waits for the folder's lock says so at each look at it, so
// that one holding it across many files hands it over: announce_waiting
// marks the open folder as waited for by this handle (0, or -1 where that
// cannot be marked), withdraw_waiting takes the mark back once the lock is
// taken, and someone_waits tells whether another handle marks it (a mark
// it has seen may be gone until the waiting run's next look).
int announce_waiting(int handle);
void withdraw_waiting(int handle);
bool someone_waits(int handle);

// What stands at a name, without following a symbolic link there.
enum class EntryKind { MISSING, REGULAR_FILE, SYMBOLIC_LINK, FOLDER, OTHER };

// One entry of a folder as a reading of it tells it.
struct FolderEntry {
    const char* name;
    std::size_t length;  // of the name, which ends with a NUL there too
    EntryKind kind;  // OTHER also where the reading does not tell and the entry was not looked at
};

// Reads the entries of the open folder, "." and ".." left out, in no
// order, handing each with what the reading says stands there to `each` as
// it is read, so that a folder of many files is never held whole. An entry
// whose kind the reading does not tell is looked at only when `look_up`
// says it matters. 0, or -1 (error number set).
int read_folder(int handle, const std::function<void(const FolderEntry&)>& each,
                const std::function<bool(const char*)>& look_up = nullptr);

// Sleeps for a short while (20 ms), or less when a signal arrives.
void pause_briefly();
