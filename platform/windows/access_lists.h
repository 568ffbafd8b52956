// The access lists of new generations: built from their file's own, so that
// a generation is never more readable than its file, and its user can
// always erase and rename it.
#pragma once

#include <vector>
#include <windows.h>

// A security identifier, or an access list, held in a buffer of its own.
using Bytes = std::vector<BYTE>;

// What an entry of an access list can name this process by: its user
// (first), every group of its token (deny-only ones included, since entries
// that deny apply to them) and OWNER RIGHTS, since the process owns the new
// files it creates. Empty when the token cannot be read.
std::vector<Bytes> own_identities();

// `list` as a new generation's: every entry kept, but none that applies to
// any of `identities` denies DELETE any more (an entry left with no right
// goes), and one that allows the first of them, the user, to erase and
// rename (DELETE) comes right after the explicit entries that deny, where
// the canonical order puts it. Empty when it cannot be built.
Bytes list_keeping_erasure(const ACL* list, const std::vector<Bytes>& identities);

// A list that lets only `user` in, with every right.
Bytes owner_only_list(const Bytes& user);
