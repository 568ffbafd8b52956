// Markers: the temporary names under which the store keeps what an
// operation that may be interrupted needs to be put right. Generation 1,
// moved aside by a rotation, carries in its temporary name how many
// generations the set had when the rotation began and the number (inode)
// of the new generation that is to take the top number; a restore adds the
// generation it restores and the number of the file that takes the file's
// place. A restore below the limit, which moves nothing aside, keeps an
// empty marker with the same facts.
#pragma once

#include <string>

struct Marker {
    // 'r': generation 1, moved aside by a rotation; 'a': the empty marker
    // of a restore whose backup added generation `count` below the limit.
    char kind = 'r';
    int count = 0;                      // the generations when the rotation began, or the one added
    unsigned long long prepared = 0;    // the number of the new generation `count`
    int restored = 0;                   // a restore: the generation restored (0: no restore)
    unsigned long long placed = 0;      // a restore: the number of the file put in the file's place (0: in place)
};

// The tag of a marker's temporary name ("r3-i1a2b", "r3-i1a2b-g2-p4d5e").
std::string marker_tag(const Marker& marker);

// Reads a marker from a temporary name's tag: false when it is no marker's.
bool marker_from_tag(const std::string& tag, Marker* marker);

// The copy that an in-place restore keeps of the content it writes into the
// file, from before the file changes until it holds that content: under a
// temporary name of the file's ("w" tag), so that an interrupted rewrite is
// finished from it by the next run, and no run drops that content until the
// restore is finished or ended.
struct KeptCopy {
    int restored = 0;              // the generation restored, numbered as when the restore began
    unsigned long long backup = 0;  // the number of the generation that holds the file's content before
};

// The tag of a kept copy's temporary name ("w1-b4d5e").
std::string kept_copy_tag(const KeptCopy& copy);

// Reads a kept copy from a temporary name's tag: false when it is none.
bool kept_copy_from_tag(const std::string& tag, KeptCopy* copy);
