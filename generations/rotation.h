// The rotation's own steps, shared by the store's writing, its restore and
// its repair of interrupted work.
#pragma once

#include <string>

#include "generations/generations.h"
#include "generations/markers.h"

struct FolderState;

// Renames `from` to `to` in the held folder, never replacing a name, and
// keeps the folder's reading up to date: 0, or 1 with the error number.
int rename_in_folder(FolderState& folder, const std::string& from, const std::string& to);

// Erases `name` in the held folder and keeps its reading up to date: 0, or
// -1 with the error number.
int erase_in_folder(FolderState& folder, const std::string& name);

// Puts a rotation back that had moved generation 1 aside to `aside` (its
// own name in the folder) and generations 2 to `moved` one number down, so
// that number `moved` is the one free: renames generations moved - 1 down
// to 1 one number up, then the moved-aside file back to generation 1. 0, or
// -1 with the error number of the rename that failed (the set is then a
// rotation stopped part of the way, which a later repair can go on with).
int put_back_rotation(FolderState& folder, const GenerationSet& set, int moved, const std::string& aside);

// Writes the file as generation n as write_new_generation does, for a
// restore of generation `restored` that puts the file numbered `placed` in
// the file's place (0: the file is rewritten in place): the marker carries
// both, and is left for the restore to erase once the file has its new
// content; its name goes in `marker`. Below the limit, where nothing moves
// aside, the marker is an empty file made before the new generation is
// named.
WriteResult write_generation_for_restore(GenerationFolder& folder, const FileAtHand& file, GenerationSet& set,
                                         int number, bool at_limit, int limit, StoreProgress& progress, int restored,
                                         unsigned long long placed, std::string* marker);

// Takes back the backup of a restore whose marker is `marker`, where the
// file still holds what the backup kept: the new generation goes, the
// rotation is put back (or the empty marker erased). 0, or -1 with the
// error number of the step that failed.
int take_back_restore_backup(FolderState& folder, const GenerationSet& set, const std::string& marker);
