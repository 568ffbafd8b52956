// The folder of the set the store works on, as this run holds it: its
// handle, kept open for the files of one folder that follow each other,
// its lock, and one reading of the names that matter to the store there
// (generations and temporary files), kept up to date by the folder's own
// account of what changed.
#pragma once

#include <string>
#include <vector>

#include "platform/folders.h"

// What stands at `name` (a path, as generation_file_name gives it) when
// the held folder is the one it lies in and its reading is sure: true with
// the kind in `kind` (MISSING when nothing does); false when that cannot be
// told from the reading (no folder held, or one that cannot be read).
bool listed_kind(const std::string& name, EntryKind* kind);

// The temporary names of the held folder, as paths in the form the
// file's name gives them, in name order; false when there is no sure reading.
bool listed_temporaries(const char* file_specification, std::vector<std::string>* temporaries);

// Brings the held folder's reading up to date with the changes made since
// the lock was taken (it is brought so each time the lock is taken): for a
// step that changed names and is followed by one that reads them.
void reread_changes();

// The handle of the held folder when it is the folder of the file's
// generations, or -1.
int held_folder_of(const char* file_specification);
