// The crash model of the fault library (tests/crash_model.cpp): what the
// library's interceptors tell it of each call they let through, and the
// simulated crash. Names are passed as the process named them, resolved
// against a folder's handle where the call had one (relative to the
// working folder, or absolute).
#pragma once

#include <sys/types.h>

namespace crash_model {

// Set while the model itself makes calls: the library's interceptors then
// let every call through unjudged and unrecorded.
extern int busy;

// The settings of the crash=N fault: keep=K, clone_ordered=1, stash=PATH,
// report=FILE. enable() starts the recording.
void set_keep(long kept);
void set_clone_ordered(bool ordered);
void set_stash(const char* path);
void set_report(const char* path);
void enable();
bool enabled();

// An unlink, or a rename that may replace a name: the file at `name` is
// kept alive under the stash first. Returns the stash entry, or -1. When
// the call then fails, release() lets it go.
int keep_alive(const char* name);
void release(int stash);
// Whether a rename of `from` to `to` with these flags would replace a file
// other than the one renamed.
bool would_replace(const char* from, const char* to, unsigned flags);

// Name operations that succeeded.
void unlinked(const char* name, int stash);
void renamed(const char* from, const char* to, unsigned flags, int stash);
void named(const char* name);  // a link, or an open that made the name

// Files made by this process: an open with O_CREAT that made `name`, or an
// O_TMPFILE open (named false). Their content before any flush is empty.
bool missing(const char* name);
void created(int handle);

// Data writes, told before the call: write, pwrite, copy_file_range into
// `handle`, ftruncate, or an open with O_TRUNC of an existing `name`.
void before_write(int handle, const char* name);
void before_truncating_open(const char* name);
// A clone (FICLONE, FICLONERANGE) into `handle`: before_clone, then
// cloned() with whether it succeeded.
void before_clone(int handle, const char* name);
void cloned(int handle, bool succeeded);

// fsync or fdatasync of `handle` succeeded.
void flushed(int handle);

// The simulated crash: what was not flushed is undone, then the process is
// killed (SIGKILL), with no exit handler run. `where` is said in the report.
[[noreturn]] void crash(const char* where);

// The process ends without a crash: the stash goes.
void finish();

}  // namespace crash_model
