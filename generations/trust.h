// Whose names a set's history may hold: the one rule that every operation
// of the store asks before it reads, renames, erases or records anything
// in a folder that other users may write, decided on the look that the
// handle then used gave.
//
// A set belongs to one user, its owner: the owner of its newest generation,
// who must be the user the program runs as or the owner of the file (a run
// as root gives each generation the file's owner; a user's own run makes
// them that user's). The file is the set's only when it is owned by the
// program's user or by the set's owner.
#pragma once

#include <string>

#include "platform/names_at.h"

// What the rule says of a name.
enum class Trust {
    TRUSTED,
    NOT_REGULAR,     // a link, a folder, a FIFO, a device: never part of a history
    OTHER_OWNER,     // another user's file
    SHARED_WRITABLE, // a file with more than one name that others may write
};

// A generation of the set owned by `set_owner`: a regular file of that
// owner, and, where it has more than one name, one that nobody but its
// owner may write (a hard link to a file that someone else can edit never
// passes). The program's own user's generations in another user's set do
// not count: such a set must not rotate them away.
Trust trust_of_generation(const Look& look, const std::string& set_owner);

// A temporary file of the set (a marker, an unfinished copy, a restore's
// prepared file): as a generation, but of the program's user or the set's
// owner.
Trust trust_of_leftover(const Look& look, const std::string& set_owner);

// Whether `owner` may own a set kept for a file of `file_owner`.
bool may_own_set(const std::string& owner, const std::string& file_owner);

// Whether a file of `file_owner` is the set's.
bool file_is_the_sets(const std::string& file_owner, const std::string& set_owner);

// What stands at `shown` as a line names it: "s.B4 is a FIFO of user
// 65534", "s.B4 belongs to user 65534", "s.B4 has 2 names and others may
// write it".
std::string what_stands(const std::string& shown, const Look& look, Trust trust);

// Why a name of the set of `file` fails the rule, as a line says it:
// what_stands, and for another user's file, whose set it is not ("s.B4
// belongs to user 65534, not to the owner of s.conf").
std::string refusal(const std::string& shown, const Look& look, Trust trust, const std::string& file);

// What stands at a name as a line names it ("a symbolic link", "a FIFO").
std::string kind_told(const Look& look);
