// New files: made unnamed (or under a temporary hidden name) in an open
// folder, written, and given their name only when complete, never over an
// existing one.
#pragma once

#include <string>

// A file made by create_new_file_at that has not got its name yet.
struct NewFile {
    int handle = -1;
    int folder = -1;        // the open folder it is made in (not owned)
    std::string name;       // the name it is to get there
    std::string temporary;  // the temporary hidden name it has meanwhile ("" when unnamed)
    std::string owner;      // whose it is, for a temporary name cut short
};

// Creates the file that is to become `name` in the open folder, for
// writing and reading back, without giving it that name yet: an unnamed
// file, or where the file system cannot make one, a file under a temporary
// hidden name there (see is_temporary_name). It has `permission_bits` (at
// most 0666, less the umask) and no access list even where the folder's
// default one would give it one. Only link_new_file makes it visible under
// `name`; discard_new_file removes it. `owner` is the set or file whose
// it is, for a temporary name cut short (see temporary_name_for). 0, or -1.
int create_new_file_at(int folder, const std::string& name, unsigned permission_bits, NewFile* made,
                       const std::string& owner = "");

// Gives the new file its name, never replacing an existing one (a name
// that exists, as a file, a link or a folder, is ERR_ACCESS). The handle
// stays open; close it with close_file. 0, or -1 with the file still new,
// so that it can be discarded.
int link_new_file(NewFile& file);

// Gives the new file its name in one step, replacing the file that has it
// (whoever holds that one open keeps reading the old content). The handle
// stays open. 0, or -1 with the file still new.
int replace_with_new_file(NewFile& file);

// Gives the new file a free temporary hidden name beside its name with
// `tag` (see temporary_names.h), into `named`, where it stays until the
// caller erases it: from then on it is no new file to discard. The handle
// stays open. 0, or -1 with the file still new.
int name_new_file_temporarily(NewFile& file, const std::string& tag, std::string* named);

// Closes a new file that is not to get its name, leaving nothing of it
// behind. Keeps the error number and the system return code as they were.
void discard_new_file(NewFile& file);
