#include "generations/folder.h"

#include <algorithm>
#include <map>

#include "generations/generations.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/paths.h"

namespace {

// The folder the run holds: the files of one folder follow each other on
// most command lines, and each needs the folder's handle and a reading of
// it only once.
struct HeldFolder {
    std::string name;  // as generations_folder_of gives it
    int handle = -1;
    bool locked = false;
    bool listed = false;  // `entries` is a sure reading
    // The names that matter to the store, as the file system compares them:
    // the name as it stands, and what stands there.
    std::map<std::string, FolderEntry> entries;
};

HeldFolder held;

// Only names that can be a generation or a temporary file are kept, so
// that a folder of many other files costs little.
bool matters(const std::string& name) {
    if (is_temporary_name(name.c_str())) return true;
    std::string compared = name_as_compared(name);
    std::size_t dot = compared.rfind(name_as_compared(".B"));
    return dot != std::string::npos && compared.size() - dot >= 3 && compared.size() - dot <= 4;
}

void note_entry(const std::string& name, EntryKind kind) {
    std::string key = name_as_compared(name);
    if (kind == EntryKind::MISSING) {
        held.entries.erase(key);
    } else {
        held.entries[key] = FolderEntry{name, kind};
    }
}

void read_held_folder() {
    held.entries.clear();
    std::vector<FolderEntry> entries;
    held.listed = read_folder(held.handle, &entries) == 0;
    if (!held.listed) return;
    for (const FolderEntry& entry : entries) {
        if (matters(entry.name)) note_entry(entry.name, entry.kind);
    }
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
            if (!held.listed || !matters(name)) continue;
            if (entry_kind_in(held.handle, name, &kind) == 0) note_entry(name, kind);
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
    auto entry = held.entries.find(name_as_compared(name.substr(folder_length)));
    *kind = entry == held.entries.end() ? EntryKind::MISSING : entry->second.kind;
    return true;
}

bool listed_temporaries(const char* file_specification, std::vector<std::string>* temporaries) {
    if (held_folder_of(file_specification) < 0 || !held.locked) return false;
    if (!held.listed) return false;
    std::string stem = generation_stem(file_specification);
    std::string folder_part = stem.substr(0, folder_part_length(stem));
    for (const auto& [key, entry] : held.entries) {
        if (is_temporary_name(entry.name.c_str())) temporaries->push_back(folder_part + entry.name);
    }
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
