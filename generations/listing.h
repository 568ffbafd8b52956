// The sets of a folder as one reading of it shows them, for keepgen-history.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "generations/generations.h"
#include "generations/trust.h"

// A temporary file that an interrupted run left on a set, and what it is.
struct Leftover {
    enum Kind {
        ROTATION_MARKER,      // generation 1, moved aside by a rotation of `count` generations
        RESTORE_MARKER,       // generation 1, moved aside by a restore of generation `restored`
        RESTORE_PLACEHOLDER,  // the empty marker of a restore of generation `restored`
        UNFINISHED_COPY,      // a copy that never got its name
        UNKNOWN,              // of an earlier keepgen, or of none: it may hold the only copy of a version
    };
    std::string name;  // its own name in the folder
    Kind kind = UNKNOWN;
    int count = 0;
    int restored = 0;
};

// What a temporary file of a set is, from its name's tag.
Leftover leftover_named(const std::string& name);

// The set of a file's generations as one reading of its folder shows it.
struct SetListing {
    std::map<int, std::string> generations;  // number: the own name of what stands at it
    std::vector<std::string> sharing;        // other regular files of the same stem, by own name
    std::vector<Leftover> leftovers;         // temporary files of this set's interrupted runs
};

// Reads the held folder once, in name order: 0, or -1 when the folder
// cannot be read (error number set). Entries at generation names are
// listed whatever they are; the file's own name is not among the files that
// share the set.
int list_generation_set(GenerationFolder& folder, const FileAtHand& file, const GenerationSet& set,
                        SetListing* listing);

// The latest generation of a listing as discovery counts it: the largest n
// such that generations 1 to n are listed.
int latest_listed(const std::map<int, std::string>& generations);

// A set of generations as a folder's reading shows it, with the files of
// the folder that have its stem.
struct FolderSet {
    std::string stem;                        // the stem's own name
    std::vector<std::string> files;          // the files with that stem, by own name, in name order
    std::map<int, std::string> generations;  // number: the own name of what stands at it
    std::vector<Leftover> leftovers;         // temporary files of its interrupted runs
    // The names of the stem that end as a whole name's generation would
    // ("ld.so.conf.B1"), by that whole name: a whole-name set where its
    // newest records that file, else files of their own.
    std::map<std::string, std::map<int, std::string>> whole_names;
};

// Reads the held folder once, under its shared lock, and hands every set
// in it that has generations or leftovers to `each`, in the order of their
// stems, so that a folder of a million entries is never held as sets
// whole: 0, or -1 when the folder cannot be read (error number set).
int list_folder_sets(GenerationFolder& folder, const std::function<void(const FolderSet&)>& each);
