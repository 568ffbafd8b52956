// New files: made unnamed (or under a temporary hidden name), written, and
// given their name only when complete, never over an existing one.
#pragma once

#include <string>

// Creates the file that is to become `name`, for writing and reading back, without giving it
// that name yet: an unnamed file in the folder of `name`, or where the file
// system cannot make one, a file under a temporary hidden name there (see
// is_temporary_name). It has `permission_bits` (at most 0666, less the
// umask), and no access ACL even where the folder's default ACL gives one.
// Only link_new_file makes it visible under `name`; discard_new_file
// removes it. Returns the handle, or -1.
int create_new_file(const char* name, unsigned permission_bits);

// Gives the new file of `handle` its name, never replacing an existing one
// (a name that exists, as a file, a link or a folder, is ERR_ACCESS). The
// handle stays open; close it with close_file. 0, or -1 with the file still
// new, so that it can be discarded.
int link_new_file(int handle);

// Closes a new file that is not to get its name, leaving nothing of it
// behind. Keeps the error number and the system return code as they were.
void discard_new_file(int handle);

// Makes an empty file under a free temporary hidden name beside `name`
// with `tag` (see temporary_names.h), readable and writable by its owner
// only, and stores that name in `made`: 0, or -1.
int create_empty_temporary(const char* name, const std::string& tag, std::string* made);
