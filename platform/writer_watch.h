// The watch for writers that take no lock: what tells a copy that a writer
// may have torn it.
#pragma once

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
