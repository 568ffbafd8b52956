// The watch for writers that take no lock: what tells a copy or a
// comparison that a writer may have torn it.
#pragma once

#include "platform/names_at.h"

// Takes a read lease on the file open for reading on `handle`: while it is
// held, another process's open for writing or truncation waits until this
// process lets go (at most the system's lease-break time). True when
// granted; none can be had where the file is open for writing elsewhere,
// is someone else's without CAP_LEASE, or lies on a file system without
// leases.
bool take_read_lease(int handle);

// What watches one open file for writers, from its start to writer_came.
struct WriterWatch {
    bool leased = false;
    long breaks_at_start = 0;
    int notify = -1;            // without a lease: the inotify handle of the file's writes, or -1
    Look before;                // without a lease: how the file looked when the watch began
    bool written_just_now = false;
};

// Starts watching the file that open_at opened as `opened`: through its
// lease where it has one; otherwise through inotify and its size and times,
// which only a second reading can tell from a torn copy (WriterWatch::leased
// says which). `opened.look` is how the file looked as the watch begins.
WriterWatch watch_for_writers(int handle, const Opened& opened);

// True when a writer has come since the watch began: the lease was broken
// or taken back, or, without a lease, the file was written, resized or
// touched, or had been written just before the watch began.
bool writer_came(int handle, const WriterWatch& watch);

// True as soon as the watch's lease has been broken: cheap enough to ask
// before every block, so that the writer waits no longer than it must.
bool lease_broken(const WriterWatch& watch);

// Ends the watch (its inotify handle); the lease ends with the file's close.
void stop_watching(WriterWatch& watch);
