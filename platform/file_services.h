// File services and error numbers: opening, reading, writing, closing,
// erasing and renaming files, and the program's error numbers.
//
// Every file the program opens, reads, writes, erases or renames goes
// through these operations and those of the headers beside this one (new
// files, ownership, the writer watch, extents, folders). They write no
// messages; a failure is told by the result and by error_number, whose
// values are part of the program's external behaviour (they become exit
// statuses and select report texts).
#pragma once

#include <string>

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
// FIFO) is refused without being opened: where the name was looked at just
// before without following a link (file_identity, is_single_named_file),
// that look tells, and the file opened must be the one it found; otherwise
// the open looks first.
// Returns the handle, or -1.
int open_for_reading(const char* name);

// Opens an existing generation for reading like open_for_reading, but never
// through a symbolic link: a link at the name is refused with ERR_ACCESS, so
// that a planted link cannot pass for a generation. Returns the handle, or -1.
int open_generation(const char* name);

// One read of up to `count` bytes: the count read, 0 at the end, or -1.
long read_block(int handle, void* buffer, unsigned count);

// Reads until `count` bytes are in the buffer or a read returns 0: network
// and FUSE file systems may return less than asked before the end. The count
// read (less than `count` only at the end), or -1.
long read_full_block(int handle, void* buffer, unsigned count);

// As read_full_block, from `offset`, without moving the position.
long read_full_block_at(int handle, void* buffer, unsigned count, long long offset);

// As write_block, at `offset`, without moving the position.
long write_block_at(int handle, const void* buffer, unsigned count, long long offset);

// Moves the position back to the start of the file: 0, or -1.
int rewind_file(int handle);

// Sets the file's length (ftruncate): 0, or -1.
int set_file_size(int handle, long long size);

// The file's size, or -1 (also where sizes are not real).
long long real_file_size(int handle);

// The size the file had when open_for_reading or open_generation opened it,
// as the open's own look at it found it: -1 where sizes are not real, or
// for a handle opened otherwise.
long long size_at_open(int handle);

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

// Renames `name` to a free temporary hidden name in its folder with `tag`
// (see temporary_names.h), never replacing anything, and stores that name
// in `aside`: 0, or 1 on failure with the error number of a failed rename.
int move_aside(const char* name, const std::string& tag, std::string* aside);

// True when the last part of `path` is a temporary hidden name of the kind
// that create_new_file and move_aside use (".NAME.keepgen-XXXXXX", with or
// without a tag: see temporary_names.h).
bool is_temporary_name(const char* path);

// What stands at a generation's name, looked at without opening the file
// and without following a link there: 1 a regular file; 0 nothing
// (ERR_NOT_FOUND set); -1 with the error number otherwise (ERR_ACCESS for
// a link, a folder or anything but a regular file).
int probe_generation(const char* name);

// The number that tells the file apart from the others of its file system
// (its inode): of the file open on `handle`, or of what stands at `name`
// (a symbolic link there followed only when `follow`); 0 when it cannot be
// told.
unsigned long long file_number_of(int handle);
unsigned long long file_number_at(const char* name, bool follow);

// True when `name` is a regular file itself (no link) with no other name:
// a look at the name without following a link, which an open of the same
// name just after takes for its own.
bool is_single_named_file(const char* name);

// The device and inode of the file that `name` leads to, as "device:inode",
// following a symbolic link at the name only when `follow`; with the number
// of its hard links in `links` when asked. Empty when there is no such file.
std::string file_identity(const char* name, bool follow, unsigned long* links = nullptr);
