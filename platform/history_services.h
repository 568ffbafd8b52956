// Services that only keepgen-history uses. keepgen-history is built for
// Linux only, and so only platform/posix/ defines these.
#pragma once

#include <string>
#include <vector>

#include "platform/error_texts.h"
#include "platform/folders.h"

// What stands at a name, without following a symbolic link there.
EntryKind entry_kind(const char* name);

// Whether `name` leads to a folder, a symbolic link there followed.
bool is_folder(const char* name);

// The size and the time of the last change of content (seconds since
// 1970) of what stands at the name, without following a link: true, or
// false when nothing does.
bool entry_size_and_time(const char* name, long long* size, long long* modified);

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

// Runs the program at `path` with `arguments` (the first is its name) as a
// shell would run it: every signal at its default and none blocked, the
// same standard handles. Waits for it: its exit status, or -1 when it could
// not be started or did not exit (a signal ended it).
int run_program(const char* path, const std::vector<std::string>& arguments);

// The absolute name of the file that `path` leads to, every symbolic link
// on the way followed; empty when it leads nowhere.
std::string resolved_path(const std::string& path);

// keepgen-history's own texts in the catalogue (its set 2), as
// catalogue_text gives keepgen's report texts.
TextLookup history_catalogue_text(int number, const char** text);
