// Where a file's bytes lie on the disk: shared extents (clones), copies
// inside the kernel, and holes.
#pragma once

#include "platform/names_at.h"

// The functions here are for sources whose size tells where their content
// ends (Look::size_real); a file of /proc and its kind is read, never
// cloned or copied in the kernel.

// Makes the new file share all of the source's data (FICLONE), as it is at
// that moment: 1 when done; 0 when the file systems cannot share extents,
// with nothing done; -1 on any other failure (a full disk, an I/O error).
int clone_file(int handle, int source);

// Whether a clone made into the file open on `handle` reaches the disk
// before any name given after it, with no flush of its own: true where the
// file system's log writes its transactions in order and a clone is one of
// them, with no data of its own to flush (XFS). Not so on Btrfs, whose
// flush of a folder does not carry the files' own log, nor for copies,
// whose data must reach the disk before their name does.
bool clone_precedes_later_names(int handle);

// Copies up to `count` bytes from the source's position to the new file's,
// inside the kernel (copy_file_range), advancing both: 1 with the count
// copied in `copied` (0 at the end of the source); 0 when this pair of files
// cannot be copied so, with nothing done; -1 on a read or write error.
int copy_in_kernel(int handle, int source, long long count, long long* copied);

// True when the file takes fewer blocks than its size needs: it may have
// holes.
bool may_have_holes(const Look& look);

// True when the file takes any blocks on the disk.
bool has_allocated_blocks(const Look& look);

// The first range of data at or after `offset` (SEEK_DATA, SEEK_HOLE): 1
// with its start and end; 0 when only a hole follows; 2 when the file
// system does not tell where holes are; -1 on failure. The position stays
// where it was.
int next_data_range(int handle, long long offset, long long* start, long long* end);

// True when both files of `size` bytes have extent maps that put every
// byte of both in the same places on the disk (shared extents): then they
// hold the same bytes. False when that cannot be told.
bool share_every_extent(int first, int second, long long size);
