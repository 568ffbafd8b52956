// File services and error numbers.
//
// Every file the program opens, reads, writes, erases or renames goes
// through these operations. They write no messages; a failure is told by
// the result and by error_number, whose values are part of the program's
// external behaviour (they become exit statuses and select report texts).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Error numbers.
constexpr int ERR_IN_USE = 9;           // the file is busy (in use)
constexpr int ERR_NOT_FOUND = 23;       // empty name, or file or folder missing
constexpr int ERR_ACCESS = 24;          // denied, locked by another, not a regular file, disk full
constexpr int ERR_TOO_MANY_FILES = 25;  // no further file handle
constexpr int ERR_BAD_HANDLE = 43;      // handle not open, or not for this access
constexpr int ERR_CROSS_DEVICE = 44;    // rename between file systems
constexpr int ERR_SHORT_WRITE = 45;     // the system took fewer bytes than asked
constexpr int ERR_KEPT_CHANGING = 46;   // a writer that takes no lock kept changing the file
constexpr int ERR_SYSTEM = 60;          // any other failure; errno in system_return_code

// Set by every failing operation and left alone by successful ones, so it
// means something only right after a failure.
extern int error_number;
// The errno value behind the last ERR_SYSTEM.
extern int system_return_code;

// Sets the error number for a memory request that could not be met
// (ERR_SYSTEM with ENOMEM), so that its report names the real cause.
void note_out_of_memory();

// The operations whose failures map onto error numbers differently.
// OPEN_GENERATION is an open for reading that never follows a symbolic link;
// OPEN_FOR_WRITING covers creating a new file and giving it its name.
enum class FileOperation { OPEN_FOR_READING, OPEN_GENERATION, OPEN_FOR_WRITING, ERASE, RENAME, HANDLE };

// The error number that errno value `code` gives for `operation`.
int error_number_for(FileOperation operation, int code);

// Opens an existing regular file for reading, with shared locks that keep
// lock-respecting writers out until close_file. Anything else (a device, a
// FIFO) is refused without being opened. Returns the handle, or -1.
int open_for_reading(const char* name);

// Opens an existing generation for reading like open_for_reading, but never
// through a symbolic link: a link at the name is refused with ERR_ACCESS, so
// that a planted link cannot pass for a generation. Returns the handle, or -1.
int open_generation(const char* name);

// Creates the file that is to become `name`, for writing and reading back, without giving it
// that name yet: an unnamed file in the folder of `name`, or where the file
// system cannot make one, a file under a temporary hidden name there (see
// is_temporary_name). It has `permission_bits` (at most 0666, less the
// umask), and no access ACL even where the folder's default ACL gives one.
// Only link_new_file makes it visible under `name`; discard_new_file
// removes it. Returns the handle, or -1.
int create_new_file(const char* name, unsigned permission_bits);

// Gives the new file the owner and group of the file open on `source` as
// far as the process may change them; when its group still differs from the
// source's, the new file loses its group permission bits. 0, or -1.
int give_ownership_of(int handle, int source);

// Gives the new file the access ACL of the file open on `source`, if it has
// one, with read and write for the owner; where that cannot be done, the
// new file loses its group and other permission bits, so that it is never
// more readable than the source. 0, or -1.
int copy_access_acl(int handle, int source);

// Gives the new file of `handle` its name, never replacing an existing one
// (a name that exists, as a file, a link or a folder, is ERR_ACCESS). The
// handle stays open; close it with close_file. 0, or -1 with the file still
// new, so that it can be discarded.
int link_new_file(int handle);

// Closes a new file that is not to get its name, leaving nothing of it
// behind. Keeps the error number and the system return code as they were.
void discard_new_file(int handle);

// One read of up to `count` bytes: the count read, 0 at the end, or -1.
long read_block(int handle, void* buffer, unsigned count);

// Watches the file open for reading on `handle` for writers, until it is
// closed. First choice is a read lease: while it is held, another
// process's open for writing or truncation waits until this process lets
// go (at most the system's lease-break time). Where none can be had (the
// file is open for writing elsewhere, or someone else's without
// CAP_LEASE, or on a file system without leases), the file is watched with
// inotify and its size and times; then only a second reading can tell a
// copy from a torn one (watched_by_lease says which).
void watch_for_writers(int handle);

// Whether the handle's file is watched through a lease.
bool watched_by_lease(int handle);

// True when a writer has come since watch_for_writers: the lease was broken
// or taken back, or, without a lease, the file was written, resized or
// touched, or had been written just before the watch began.
bool writer_came(int handle);

// True as soon as any lease of the process has been broken: cheap enough
// to ask before every block, so that the writer waits no longer than it must.
bool lease_broken();

// Reads until `count` bytes are in the buffer or a read returns 0: network
// and FUSE file systems may return less than asked before the end. The count
// read (less than `count` only at the end), or -1.
long read_full_block(int handle, void* buffer, unsigned count);

// As read_full_block, from `offset`, without moving the position.
long read_full_block_at(int handle, void* buffer, unsigned count, long long offset);

// As write_block, at `offset`, without moving the position.
long write_block_at(int handle, const void* buffer, unsigned count, long long offset);

// Makes the new file share all of the source's data (FICLONE), as it is at
// that moment: 1 when done; 0 when the file systems cannot share extents,
// with nothing done; -1 on any other failure (a full disk, an I/O error).
int clone_file(int handle, int source);

// Copies up to `count` bytes from the source's position to the new file's,
// inside the kernel (copy_file_range), advancing both: 1 with the count
// copied in `copied` (0 at the end of the source); 0 when this pair of files
// cannot be copied so, with nothing done; -1 on a read or write error.
int copy_in_kernel(int handle, int source, long long count, long long* copied);

// True when the file's size is real and it takes fewer blocks than its size
// needs: it may have holes.
bool may_have_holes(int handle);

// True when the file takes any blocks on the disk.
bool has_allocated_blocks(int handle);

// The first range of data at or after `offset` (SEEK_DATA, SEEK_HOLE): 1
// with its start and end; 0 when only a hole follows; 2 when the file
// system does not tell where holes are; -1 on failure. The position stays
// where it was.
int next_data_range(int handle, long long offset, long long* start, long long* end);

// Sets the file's length (ftruncate): 0, or -1.
int set_file_size(int handle, long long size);

// The file's size, or -1 (also where sizes are not real).
long long real_file_size(int handle);

// True when both files' sizes are real and the same, and their extent maps
// put every byte of both in the same places on the disk (shared extents):
// then they hold the same bytes. False when that cannot be told.
bool share_every_extent(int first, int second);

// One write of `count` bytes: count, or -1 (ERR_SHORT_WRITE when the system
// took only part; those bytes stay in the file).
long write_block(int handle, const void* buffer, unsigned count);

// 1 at the end of the file, 0 before it, -1 on failure. The position stays.
// For a file whose size tells nothing of its content (on /proc, /sys and
// the like) the answer is always 0: its end is where a read returns 0.
int at_end_of_file(int handle);

// The file's permission bits (07777 mask), or -1.
int permission_bits(int handle);

// Asks the system to start writing the file's dirty data to disk now,
// without waiting for it: a hint, so that a long copy overlaps with its
// writeback and the final flush has less left to do. 0, or -1.
int start_writeback(int handle);

// Flushes the file's data to stable storage: 0, or -1.
int flush_file(int handle);

// 0, or -1 with ERR_BAD_HANDLE.
int close_file(int handle);

// Closes the handle in cleanup: the error number and the system return
// code stay as they were, since they decide what happens next.
void close_keeping_error(int handle);

// 0, or -1.
int erase_file(const char* name);

// Renames, never replacing an existing name (a dangling link counts as
// existing): 0, or 1 on failure.
int rename_file(const char* old_name, const char* new_name);

// Renames `name` to a free temporary hidden name in its folder, never
// replacing anything, and stores that name in `aside`: 0, or 1 on failure
// with the error number of a failed rename.
int move_aside(const char* name, std::string* aside);

// True when the last part of `path` is a temporary hidden name of the kind
// that create_new_file and move_aside use (".NAME.keepgen-XXXXXX").
bool is_temporary_name(const char* path);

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

// The device and inode of the file that `name` leads to, as "device:inode",
// following a symbolic link at the name only when `follow`; with the number
// of its hard links in `links` when asked. Empty when there is no such file.
std::string file_identity(const char* name, bool follow, unsigned long* links = nullptr);

// Flushes every folder in which a name was given, erased or renamed since
// the last call, once each, so that those names survive a power cut. A
// folder that cannot be opened for reading (or has gone) is left out.
// 0, or -1 with the error number of the first failed flush.
int flush_changed_folders();

// For keepgen-history, which is built for Linux only: these have no
// Windows implementation.

// What stands at a name, without following a symbolic link there.
enum class EntryKind { MISSING, REGULAR_FILE, SYMBOLIC_LINK, FOLDER, OTHER };
EntryKind entry_kind(const char* name);

// The size and the time of the last change of content (seconds since
// 1970) of what stands at the name, without following a link: true, or
// false when nothing does.
bool entry_size_and_time(const char* name, long long* size, long long* modified);

// The names of the folder's entries, "." and ".." left out, in no order:
// 0, or -1.
int names_in_folder(const char* folder, std::vector<std::string>* names);

// Gives the new file of `handle` its name in one step, replacing the file
// that has it (whoever holds that one open keeps reading the old content).
// The handle stays open. 0, or -1 with the file still new.
int replace_with_new_file(int handle);

// Sets the file's permission bits (07777 mask) exactly: 0, or -1.
int set_permission_bits(int handle, unsigned bits);

// Opens an existing regular file for reading and writing in place, never
// through a symbolic link at the name, with exclusive locks that keep every
// lock-respecting reader and writer out until close_file; a file that
// another process holds a lock on is refused (ERR_ACCESS). The handle, or -1.
int open_for_rewriting(const char* name);
