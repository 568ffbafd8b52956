/*
 * Sorts the names from one reading of a folder into generations, leftovers of interrupted runs and
 * other files, either for one file's set or for the stems of the whole folder. The single-set path
 * gathers the names as strings, sorts them and tests each against the set. The whole-folder path
 * packs them into FolderNames, which has to be filled, then sorted, then walked, and builds one
 * FolderSet at a time for the callback. Both compare names as the folder's exact_names says, and
 * both return -1 before producing anything if the reading fails.
 */
#include "generations/listing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "generations/folder.h"
#include "generations/markers.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/temporary_names.h"

// The tag alone decides the kind: one that neither test accepts leaves UNKNOWN, with both numbers
// 0.
Leftover leftover_named(const std::string& name) {
    Leftover leftover;
    leftover.name = name;
    TemporaryName read;
    read_temporary_name(name, &read);
    Marker marker;
    if (read.tag == NEW_FILE_TAG) {
        leftover.kind = Leftover::UNFINISHED_COPY;
    } else if (marker_from_tag(read.tag, &marker)) {
        // marker_from_tag refuses an 'a' tag without a restored generation, so restored == 0 can
        // only mean a rotation here. "r3-i1a2b" gives ROTATION_MARKER with count 3;
        // "r3-i1a2b-g2-p4d5e" gives RESTORE_MARKER with restored 2.
        leftover.kind = marker.restored == 0  ? Leftover::ROTATION_MARKER
                        : marker.kind == 'r' ? Leftover::RESTORE_MARKER
                                             : Leftover::RESTORE_PLACEHOLDER;
        leftover.count = marker.count;
        leftover.restored = marker.restored;
    }
    return leftover;
}

int list_generation_set(GenerationFolder& held, const FileAtHand& file, const GenerationSet& set, SetListing* listing) {
    const FolderState& folder = held.state();
    std::vector<std::string> names;
    if (read_folder(folder.handle, [&](const FolderEntry& entry) { names.emplace_back(entry.name); }) != 0) return -1;
    std::sort(names.begin(), names.end());
    bool exactly = folder.exact_names;
    std::string own_file = name_as_compared(file.own_name, exactly);
    std::string compared_set = name_as_compared(set.name, exactly);
    // A temporary file belongs here if its key equals one of these four: the set's or the file's,
    // each also in the form made from the owner hash.
    std::vector<std::string> keys = {set_key(set.name, exactly), file_key(file.own_name, exactly),
                                     cut_key(owner_hash(set.name)), cut_key(owner_hash(file.own_name))};
    for (const std::string& name : names) {
        if (int number = generation_number_of(name, set.name, exactly); number != 0) {
            listing->generations[number] = name;
        } else if (is_temporary_name(name.c_str())) {
            if (std::find(keys.begin(), keys.end(), temporary_key(name, exactly)) != keys.end()) {
                listing->leftovers.push_back(leftover_named(name));
            }
        } else if (name_as_compared(name, exactly) != own_file &&
                   name_as_compared(generation_stem(name.c_str()), exactly) == compared_set) {
            // Only a name that shares the stem costs a look at its entry. If the look fails, the
            // name is left out and the listing still succeeds.
            Look look;
            if (look_at(folder.handle, name, &look) == 0 && look.kind == EntryKind::REGULAR_FILE) {
                listing->sharing.push_back(name);
            }
        }
    }
    return 0;
}

// Counting stops at the first gap: 1, 2 and 4 give 2, while an empty map or one without 1 gives 0.
int latest_listed(const std::map<int, std::string>& generations) {
    int latest = 0;
    while (latest < MAX_GENERATION && generations.count(latest + 1) != 0) ++latest;
    return latest;
}

namespace {

// The names of a folder, end to end in chunks of text (a million names
// never copied as a whole text grows), each with where its stem lies in
// it: the stem of a temporary file is that of the name it is for.
class FolderNames {
public:
    // Stems compared `exactly` or not, as the folder compares names.
    explicit FolderNames(bool exactly) : exactly_(exactly) {}

    void add(const char* name) {
        std::size_t length = std::strlen(name) + 1;
        // The length includes the ending zero byte, which name() relies on. A name longer than
        // CHUNK gets a chunk of its own size, and the next name then starts another.
        if (chunks_.empty() || used_ + length > CHUNK) {
            chunks_.emplace_back(new char[std::max(CHUNK, length)]);
            used_ = 0;
        }
        std::memcpy(chunks_.back().get() + used_, name, length);
        Entry entry;
        // Offset 5 in the third chunk becomes 2 << 20 | 5, or 2097157. The offset fits its 20 bits
        // because a name that would cross the chunk's end starts a new one.
        entry.place = static_cast<std::uint32_t>((chunks_.size() - 1) << OFFSET_BITS | used_);
        used_ += length;
        TemporaryName read;
        std::string stem_of = name;
        if (read_temporary_name(stem_of, &read)) {
            stem_of = read.name;
            entry.stem_offset = 1;
        }
        entry.stem_length = static_cast<std::uint16_t>(generation_stem(stem_of.c_str()).size());
        entries_.push_back(entry);
    }

    // Sorted by stem, then by name, so that each stem's names follow each
    // other.
    void sort() {
        // Stems that compare equal may differ in spelling, so the full names, byte by byte, settle
        // the order within a stem.
        std::sort(entries_.begin(), entries_.end(), [&](const Entry& one, const Entry& other) {
            int stems = compare_stems(one, other);
            return stems != 0 ? stems < 0 : std::strcmp(name(one), name(other)) < 0;
        });
    }

    // Needs sort() first: only neighbours are compared, so an unsorted stem would be handed over
    // in pieces. The stem passed on is spelled as in the first name of its run, and only that
    // run's names are copied out.
    template <typename Each> void each_stem(Each each) const {
        for (std::size_t first = 0; first < entries_.size();) {
            std::size_t last = first + 1;
            while (last < entries_.size() && compare_stems(entries_[first], entries_[last]) == 0) ++last;
            std::vector<std::string> names;
            for (std::size_t index = first; index < last; ++index) names.emplace_back(name(entries_[index]));
            each(std::string(name(entries_[first]) + entries_[first].stem_offset, entries_[first].stem_length), names);
            first = last;
        }
    }

private:
    static constexpr unsigned OFFSET_BITS = 20;
    static constexpr std::size_t CHUNK = std::size_t(1) << OFFSET_BITS;
    struct Entry {
        std::uint32_t place;  // the chunk, then the offset in it
        std::uint8_t stem_offset = 0;
        std::uint16_t stem_length = 0;
    };
    const char* name(const Entry& entry) const {
        return chunks_[entry.place >> OFFSET_BITS].get() + (entry.place & (CHUNK - 1));
    }
    int compare_stems(const Entry& one, const Entry& other) const {
        std::string first = name_as_compared(std::string(name(one) + one.stem_offset, one.stem_length), exactly_);
        std::string second = name_as_compared(std::string(name(other) + other.stem_offset, other.stem_length), exactly_);
        return first.compare(second);
    }

    bool exactly_;
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::size_t used_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace

namespace {

// The whole name whose generation `name` would be ("ld.so.conf" of
// "ld.so.conf.B1"), where that is longer than the stem: "" for none.
std::string whole_name_of_generation(const std::string& name, const std::string& stem, bool exactly) {
    // A mark at the stem's own end would give the stem again, which is no longer whole name. With
    // stem "ld", "ld.so.conf.B1" has its mark at 10, past 2, so "ld.so.conf" is tried.
    std::size_t mark = name.rfind(".B");
    if (mark == std::string::npos || mark <= stem.size()) return "";
    std::string whole = name.substr(0, mark);
    return generation_number_of(name, whole, exactly) != 0 ? whole : "";
}

}  // namespace

int list_folder_sets(GenerationFolder& held, const std::function<void(const FolderSet&)>& each) {
    const FolderState& folder = held.state();
    FolderNames names(folder.exact_names);
    if (read_folder(folder.handle, [&](const FolderEntry& entry) { names.add(entry.name); }) != 0) return -1;
    names.sort();
    names.each_stem([&](const std::string& stem, const std::vector<std::string>& stem_names) {
        FolderSet set;
        set.stem = stem;
        for (const std::string& name : stem_names) {
            // The order of these tests matters: a temporary name is taken out first, then the
            // stem's own generations, then those of a longer whole name, and what is left is a
            // plain file.
            if (is_temporary_name(name.c_str())) {
                set.leftovers.push_back(leftover_named(name));
            } else if (int number = generation_number_of(name, stem, folder.exact_names); number != 0) {
                set.generations[number] = name;
            } else if (std::string whole = whole_name_of_generation(name, stem, folder.exact_names); !whole.empty()) {
                set.whole_names[whole][generation_number_of(name, whole, folder.exact_names)] = name;
            } else {
                set.files.push_back(name);
            }
        }
        // A stem with plain files alone is not reported. The set lives only for this call, so a
        // callback that needs it later must copy it.
        if (!set.generations.empty() || !set.leftovers.empty() || !set.whole_names.empty()) each(set);
    });
    return 0;
}
