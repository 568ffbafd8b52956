// File services and error numbers: opening, reading, writing, closing,
// erasing and renaming files, and the program's error numbers.
//
// Every file the program opens, reads, writes, erases or renames goes
// through these operations and those of the headers beside this one (names
// at an open folder, new files, ownership, the writer watch, extents,
// folders). They write no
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

// The error number and the system return code of a failure, kept across
// the cleanup after it (restore()), so that the cause that decides is never
// the cleanup's.
class KeptError {
public:
    KeptError() : number_(error_number), code_(system_return_code) {}
    void restore() const {
        error_number = number_;
        system_return_code = code_;
    }

private:
    int number_;
    int code_;
};

// Sets the error number for a memory request that could not be met
// (ERR_SYSTEM with ENOMEM), so that its report names the real cause.
void note_out_of_memory();

// The operations whose failures map onto error numbers differently.
// OPEN_GENERATION is an open for reading that never follows a symbolic link;
// OPEN_FOR_WRITING covers creating a new file and giving it its name.
enum class FileOperation { OPEN_FOR_READING, OPEN_GENERATION, OPEN_FOR_WRITING, ERASE, RENAME, HANDLE };

// The error number that errno value `code` gives for `operation`.
int error_number_for(FileOperation operation, int code);

// One read of up to `count` bytes: the count read, 0 at the end, or -1.
long read_block(int handle, void* buffer, unsigned count);

// Reads until `count` bytes are in the buffer or a read returns 0: network
// and FUSE file systems may return less than asked before the end. The count
// read (less than `count` only at the end), or -1.
long read_full_block(int handle, void* buffer, unsigned count);

// As read_full_block, from `offset`, without moving the position.
long read_full_block_at(int handle, void* buffer, unsigned count, long long offset);

// As read_full_block_at where all `count` bytes are in memory already,
// without waiting for the disk: NOT_IN_MEMORY, with nothing to take from
// the buffer, where they are not or the system cannot tell. Never fails:
// a read that would fail fails again where it is read as usual.
constexpr long NOT_IN_MEMORY = -2;
long read_block_in_memory_at(int handle, void* buffer, unsigned count, long long offset);

// Asks the system to read `length` bytes of the file from `offset` into
// memory ahead of the reads that will need them; nothing where it cannot.
void read_ahead(int handle, long long offset, long long length);

// As write_block, at `offset`, without moving the position.
long write_block_at(int handle, const void* buffer, unsigned count, long long offset);

// Moves the position back to the start of the file: 0, or -1.
int rewind_file(int handle);

// Sets the file's length (ftruncate): 0, or -1.
int set_file_size(int handle, long long size);

// The file's size as the system tells it now, or -1.
long long file_size(int handle);

// One write of `count` bytes: count, or -1 (ERR_SHORT_WRITE when the system
// took only part; those bytes stay in the file).
long write_block(int handle, const void* buffer, unsigned count);

// 1 at the end of the file, 0 before it, -1 on failure. The position stays.
// Only for a file whose size tells where its content ends (Look::size_real).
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
