#include "generations/folder.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "generations/generations.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/paths.h"

namespace {

// Names and what stands at each, held compactly: a folder of 10,000 files
// and their generations keeps 20,000 of them. The names go end to end in
// one text, found through an open table of their places there.
class NameTable {
public:
    void clear() {
        text_.clear();
        slots_.assign(16, Slot{EMPTY, EntryKind::MISSING});
        used_ = 0;
    }

    // What stands at `name`, MISSING when it is not held.
    EntryKind kind(const std::string& name) const {
        if (slots_.empty()) return EntryKind::MISSING;
        std::size_t at = find(name);
        return slots_[at].start == EMPTY ? EntryKind::MISSING : slots_[at].kind;
    }

    // Holds `name` with `kind`, or lets go of it for MISSING.
    void set(const std::string& name, EntryKind kind) {
        if (slots_.empty()) clear();
        std::size_t at = find(name);
        if (slots_[at].start != EMPTY) {
            slots_[at].kind = kind;  // one let go of stays, as MISSING: its place keeps the chain whole
            return;
        }
        if (kind == EntryKind::MISSING) return;
        slots_[at] = Slot{static_cast<std::uint32_t>(text_.size()), kind};
        text_.append(name.c_str(), name.size() + 1);
        if (++used_ * 3 > slots_.size() * 2) grow();
    }

private:
    static constexpr std::uint32_t EMPTY = 0xffffffff;
    struct Slot {
        std::uint32_t start;
        EntryKind kind;
    };

    std::size_t find(const std::string& name) const {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string>()(name) & mask;; at = (at + 1) & mask) {
            if (slots_[at].start == EMPTY || name == text_.c_str() + slots_[at].start) return at;
        }
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2, Slot{EMPTY, EntryKind::MISSING});
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.start == EMPTY) continue;
            slots_[find(text_.c_str() + slot.start)] = slot;
        }
    }

    std::string text_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// The folder the run holds: the files of one folder follow each other on
// most command lines, and each needs the folder's handle and a reading of
// it only once.
struct HeldFolder {
    std::string name;  // as generations_folder_of gives it
    int handle = -1;
    bool locked = false;
    bool listed = false;  // `entries` is a sure reading
    // The names that matter to the store, as the file system compares them,
    // and what stands there.
    NameTable entries;
    // The temporary files among them, by their names as they stand: few, and
    // looked for at every file's work.
    std::set<std::string> temporaries;
};

HeldFolder held;

// Only names that can be a generation or a temporary file are kept, so
// that a folder of many other files costs little; `key` is the name as the
// file system compares it.
bool matters(const std::string& name, const std::string& key) {
    static const std::string generation_mark = name_as_compared(".B");
    std::size_t mark = key.rfind(generation_mark);
    return (mark != std::string::npos && key.size() - mark >= 3 && key.size() - mark <= 4) ||
           is_temporary_name(name.c_str());
}

void note_entry(const std::string& name, const std::string& key, EntryKind kind) {
    held.entries.set(key, kind);
    if (!is_temporary_name(name.c_str())) return;
    if (kind == EntryKind::MISSING) held.temporaries.erase(name);
    else held.temporaries.insert(name);
}

void read_held_folder() {
    held.entries.clear();
    held.temporaries.clear();
    held.listed = read_folder(held.handle, [](const FolderEntry& entry) {
        std::string key = name_as_compared(entry.name);
        if (matters(entry.name, key)) note_entry(entry.name, key, entry.kind);
    }) == 0;
}

// Brings the reading up to date with what changed in the folder since it
// was made, by this run or another.
void refresh_held_folder() {
    if (held.handle < 0) return;
    int kept_number = error_number;
    int kept_code = system_return_code;
    std::vector<std::string> names;
    FolderChanges changes = folder_changes(held.handle, &names);
    // A reading that went wrong is made again whole.
    if (!held.listed) changes = FolderChanges::UNKNOWN;
    switch (changes) {
    case FolderChanges::NONE:
        break;
    case FolderChanges::THESE:
        for (const std::string& name : names) {
            EntryKind kind = EntryKind::MISSING;
            std::string key = name_as_compared(name);
            if (!held.listed || !matters(name, key)) continue;
            if (entry_kind_in(held.handle, name, &kind) == 0) note_entry(name, key, kind);
            else held.listed = false;  // no sure reading until the next whole one
        }
        break;
    case FolderChanges::UNKNOWN:
        read_held_folder();
        break;
    }
    error_number = kept_number;
    system_return_code = kept_code;
}

void let_go_of_held_folder() {
    if (held.handle >= 0) close_file(held.handle);
    held = HeldFolder();
}

}  // namespace

void reread_changes() {
    if (held.locked) refresh_held_folder();
}

int held_folder_of(const char* file_specification) {
    return held.handle >= 0 && held.name == generations_folder_of(file_specification) ? held.handle : -1;
}

bool listed_kind(const std::string& name, EntryKind* kind) {
    if (held.handle < 0 || !held.locked) return false;
    std::size_t folder_length = folder_part_length(name);
    if (folder_named_by(name.substr(0, folder_length)) != held.name) return false;
    if (!held.listed) return false;
    *kind = held.entries.kind(name_as_compared(name.substr(folder_length)));
    return true;
}

bool listed_temporaries(const char* file_specification, std::vector<std::string>* temporaries) {
    if (held_folder_of(file_specification) < 0 || !held.locked) return false;
    if (!held.listed) return false;
    std::string stem = generation_stem(file_specification);
    std::string folder_part = folder_part_of(stem);
    for (const std::string& name : held.temporaries) temporaries->push_back(folder_part + name);
    std::sort(temporaries->begin(), temporaries->end());
    return true;
}

int lock_generation_folder(const char* file_specification, LockMode mode, StoreProgress& progress) {
    std::string folder_name = generations_folder_of(file_specification);
    int kept_number = error_number;
    int kept_code = system_return_code;
    if (held.handle >= 0 && held.name != folder_name) let_go_of_held_folder();
    if (held.handle < 0) {
        held.name = folder_name;
        held.handle = open_folder(folder_name.c_str());
    }
    bool told = false;
    int locked = 0;
    while (held.handle >= 0 && (locked = lock_folder(held.handle, mode == LockMode::SHARED)) == 0) {
        if (!told) progress.waiting_for_another_run();
        told = true;
        if (pending_interrupt() != 0) break;
        pause_briefly();
    }
    held.locked = locked > 0;
    if (held.handle >= 0 && locked < 0) let_go_of_held_folder();  // a folder that cannot be locked
    if (held.locked) refresh_held_folder();
    // Going on without the lock is no failure of the run's.
    error_number = kept_number;
    system_return_code = kept_code;
    return held.locked ? held.handle : -1;
}

void unlock_generation_folder(int folder) {
    if (folder < 0 || folder != held.handle || !held.locked) return;
    unlock_folder(folder);
    held.locked = false;
}

int count_generations(const char* file_specification, int* latest) {
    *latest = 0;
    while (*latest < MAX_GENERATION) {
        std::string name = generation_file_name(file_specification, *latest + 1);
        error_number = 0;
        EntryKind kind = EntryKind::MISSING;
        int found;
        if (listed_kind(name, &kind)) {
            found = kind == EntryKind::REGULAR_FILE ? 1 : kind == EntryKind::MISSING ? 0 : -1;
            if (found == 0) error_number = ERR_NOT_FOUND;
            if (found < 0) error_number = ERR_ACCESS;
        } else {
            found = probe_generation(name.c_str());
        }
        if (found <= 0) return found == 0 ? 0 : -1;
        ++*latest;
    }
    return 0;
}
