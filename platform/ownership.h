// Who may read a new file: its owner, group and access list, taken from
// the file it is a copy of, so that a copy is never more readable than the
// file.
#pragma once

#include <string>

// Gives the new file the owner and group that Look tells as `owner` and
// `group` (the source's own look, made when it was opened), as far as the
// process may change them; when its group still differs, the new file
// loses its group permission bits. 0, or -1.
int give_owner_and_group(int handle, const std::string& owner, const std::string& group);

// Gives the new file the access ACL of the file open on `source`, if it has
// one, with read and write for the owner; where that cannot be done, the
// new file loses its group and other permission bits, so that it is never
// more readable than the source. 0, or -1.
int copy_access_acl(int handle, int source);

// Sets the file's permission bits (07777 mask) exactly: 0, or -1.
int set_permission_bits(int handle, unsigned bits);
