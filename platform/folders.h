// Folders: their lock, the longest name they take, and the flush that makes
// the names given in them survive a power cut.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The longest file name that the folder's file system takes, in the units
// of name_length (255 when it cannot be told).
std::size_t longest_name_in(const char* folder);

// Opens a folder for reading: the handle, or -1. Close it with close_file.
int open_folder(const char* name);

// Takes an exclusive flock(2) lock on the open folder without waiting (or,
// when `shared`, one that other shared holders may hold too): 1 when taken,
// 0 when another process holds a lock that excludes it, -1 when the folder
// cannot be locked at all. The lock lasts until the handle is closed.
int lock_folder(int handle, bool shared = false);

// Lets go of the lock that lock_folder took, keeping the folder open for the
// next one: 0, or -1.
int unlock_folder(int handle);

// What stands at a name, without following a symbolic link there.
enum class EntryKind { MISSING, REGULAR_FILE, SYMBOLIC_LINK, FOLDER, OTHER };

// One entry of a folder as a reading of it tells it.
struct FolderEntry {
    std::string name;
    EntryKind kind;
};

// Reads the entries of the open folder, "." and ".." left out, in no
// order, handing each with what stands there to `each` as it is read, so
// that a folder of many files is never held whole: 0, or -1 (error number
// set).
int read_folder(int handle, const std::function<void(const FolderEntry&)>& each);

// What stands at `name` in the open folder, without following a link, into
// `kind` (MISSING when nothing does): 0, or -1 when that cannot be told.
int entry_kind_in(int handle, const std::string& name, EntryKind* kind);

// What changed among the names of the open folder since the last call for
// its handle: NONE; THESE, with the names given, erased or renamed in
// `names` (some of which may stand as they did); or UNKNOWN, when that
// cannot be told (the first call for a handle among them): read it again.
enum class FolderChanges { NONE, THESE, UNKNOWN };
FolderChanges folder_changes(int handle, std::vector<std::string>* names);

// Sleeps for a short while (20 ms), or less when a signal arrives.
void pause_briefly();

// Flushes every folder in which a name was given, erased or renamed since
// the last call, once each, so that those names survive a power cut. A
// folder that cannot be opened for reading (or has gone) is left out.
// 0, or -1 with the error number of the first failed flush.
int flush_changed_folders();
