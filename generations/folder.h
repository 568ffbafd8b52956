// The store's own view of a held folder (GenerationFolder): its handle,
// its lock, and the one reading of the names that matter to the store
// there, which stays sure while the lock is held without a break and is
// brought up to date by the store's own steps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "generations/generations.h"
#include "platform/folders.h"
#include "platform/names_at.h"

// The generations of a reading, held compactly by their set (a folder of
// 100,000 files and their generations keeps 100,000 of them, one of 200
// files with 255 generations each 51,000): each generation as a hash of its
// set's name, its number and its kind, sorted so that a set's numbers lie
// side by side and one search finds them all, with the set's name kept to
// tell sets of one hash apart, and what the store changed since on top.
// Names as the file system compares them (name_as_compared).
class NameIndex {
public:
    // Names compared as a folder compares them `exactly`, or not (see
    // name_as_compared).
    explicit NameIndex(bool exactly = true);
    void clear(bool exactly);
    // Holds `name` with `kind` while the reading is made, when it is a
    // generation's name (SET.B1 to SET.Bff); done() sorts them once it is
    // complete.
    void add(const std::string& name, EntryKind kind);
    void add(const char* name, std::size_t length, EntryKind kind);
    void done();
    // Room for about `entries` generations, where a reading foresees them.
    void expect(std::size_t entries);
    // What stands at generation `number` of `set`, or at the generation's
    // name `name`: MISSING when none does.
    EntryKind kind(const std::string& set, int number) const;
    EntryKind kind(const std::string& name) const;
    // The largest n such that generations 1 to n of `set` all stand there,
    // and in `all_regular` whether all of them are regular files.
    int latest(const std::string& set, bool* all_regular = nullptr) const;
    // Records a change the store made: `name` now holds `kind` (MISSING:
    // it has gone).
    void change(const std::string& name, EntryKind kind);

private:
    // 16 bytes: 32 bits of the set's hash above its number, so that the
    // sort and the searches compare one integer (the set's name tells sets
    // of one hash apart).
    struct Generation {
        std::uint64_t key;
        std::uint32_t set_start;  // the set's name in text_
        std::uint16_t set_length;
        std::uint8_t kind;  // an EntryKind
    };
    static std::uint64_t key_of(std::uint64_t set_hash, int number);
    static constexpr int KEY_BITS = 40;  // of a key in use: the hash's 32 above the number's 8
    // Whether the generation is of `set`; `known` is where the text of the
    // set was last found the same, so that a set's names are compared once.
    static constexpr std::uint32_t NOT_KNOWN = 0xffffffff;
    bool is_of(const Generation& generation, const std::string& set, std::uint32_t* known) const;
    // Where the set's name is in text_, kept there once for all its
    // generations that come close enough together in the reading.
    std::uint32_t text_of(std::uint64_t hash, const char* set, std::size_t length);
    // Orders a run of generations of one hash by their numbers when each
    // number comes once: false, and left as it was, when not.
    static bool placed_by_number(std::vector<Generation>::iterator from, std::vector<Generation>::iterator to);
    struct RecentSet {
        std::uint64_t hash = 0;
        std::uint32_t start = 0;
        std::uint16_t length = 0;
    };
    // The first generation held at or after the key.
    std::vector<Generation>::const_iterator first_at(std::uint64_t key) const;
    std::string mark_;    // ".B" as compared
    std::array<std::int16_t, 256> digit_values_;  // of the hexadecimal digits as compared, else -1
    std::string text_;
    std::vector<Generation> generations_;
    // The last sets seen at each slot of their hash, made at the first
    // generation: a folder read in the order of its own hashes names a
    // set's generations far apart.
    static constexpr std::size_t RECENT_SETS = 4096;
    std::vector<RecentSet> recent_sets_;
    std::map<std::pair<std::string, int>, EntryKind> changed_;
};

struct FolderState {
    // The folder part of the file's name it was last reached by ("conf/"):
    // its name is what folder_named_by makes of it (held_folder_name).
    std::string folder_part;
    int handle = -1;
    Look look;                 // the folder's own: its identity and owner
    bool sizes_real = true;    // of the files on the folder's file system (see Look::size_real)
    std::size_t longest = 255; // the longest name it takes
    bool locked = false;
    // When the lock held across files was last asked for by a waiting run.
    std::chrono::steady_clock::time_point asked_at;
    // The reading, made when it is first asked for after the lock was
    // taken (a folder's listing needs none): `listed` when it is sure.
    mutable bool to_read = false;
    mutable bool listed = false;
    mutable NameIndex names;           // names that can be generations, as compared
    // The temporary files of the folder by the set or file they are of
    // (see temporary_key), as they stand there.
    mutable std::map<std::string, std::vector<std::string>> temporaries;
    bool flush_due = false;    // names changed since the folder's last flush
    // Names that differ only in case are two names here (see
    // compares_names_exactly): the reading and its keys compare so.
    bool exact_names = false;
};

// The key under which a temporary file is found: the set named by its
// NAME where that is a generation's name, else the file of that name; for a
// NAME cut short, its owner's hash.
// Each in the form of names of a folder that compares them `exactly` or not.
std::string temporary_key(const std::string& own_name, bool exactly = false);
std::string set_key(const std::string& set_name, bool exactly = false);
std::string file_key(const std::string& own_name, bool exactly = false);
std::string cut_key(const std::string& hash);

// Whether the reading is sure and the folder locked for it.
bool reading_is_sure(const FolderState& folder);

// What the reading says stands at generation `number` of the set, or at a
// generation's name (own name in the folder; MISSING for any other name).
EntryKind listed_kind(const FolderState& folder, const GenerationSet& set, int number);
EntryKind listed_kind(const FolderState& folder, const std::string& name);

// Records in the reading that the store gave, renamed or erased names in
// the folder, so that the reading stays sure and the flush is due.
void note_given(FolderState& folder, const std::string& name, EntryKind kind = EntryKind::REGULAR_FILE);
void note_gone(FolderState& folder, const std::string& name);

// Reads the folder again from scratch when it is next asked about (after
// the lock was taken, or a surprise: a name the reading did not foresee).
void reread(FolderState& folder);

// The temporary files of the reading that are of the set or of the file
// (own names, sorted); false when there is no sure reading.
bool temporaries_of(const FolderState& folder, const GenerationSet& set, const std::string& file_name,
                    std::vector<std::string>* found);

// The set's latest as discovery counts it from the reading, and in
// `all_regular` whether generations 1 to it are all regular files.
int latest_in_reading(const FolderState& folder, const GenerationSet& set, bool* all_regular = nullptr);
