// Folders: their lock, the longest name they take, and the flush that makes
// the names given in them survive a power cut.
#pragma once

#include <cstddef>

// The longest file name that the folder's file system takes, in bytes
// (255 when it cannot be told).
std::size_t longest_name_in(const char* folder);

// Opens a folder for reading: the handle, or -1. Close it with close_file.
int open_folder(const char* name);

// Takes an exclusive flock(2) lock on the open folder without waiting (or,
// when `shared`, one that other shared holders may hold too): 1 when taken,
// 0 when another process holds a lock that excludes it, -1 when the folder
// cannot be locked at all. The lock lasts until the handle is closed.
int lock_folder(int handle, bool shared = false);

// Sleeps for a short while (20 ms), or less when a signal arrives.
void pause_briefly();

// Flushes every folder in which a name was given, erased or renamed since
// the last call, once each, so that those names survive a power cut. A
// folder that cannot be opened for reading (or has gone) is left out.
// 0, or -1 with the error number of the first failed flush.
int flush_changed_folders();
