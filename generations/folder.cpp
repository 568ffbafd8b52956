#include "generations/folder.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/file_services.h"
#include "platform/interrupts.h"
#include "platform/paths.h"
#include "platform/temporary_names.h"

// ---- NameIndex ----

namespace {

// The set and number of a generation's name as compared (".B" and the
// hexadecimal digits in the compared form given): false when it names none
// within MAX_GENERATION.
bool split_generation_name(const std::string& name, const std::string& mark, const std::string& digits,
                           std::string* set, int* number) {
    std::size_t at = name.rfind(mark);
    if (at == std::string::npos || at == 0) return false;
    std::size_t first = at + mark.size();
    std::size_t count = name.size() - first;
    if (count < 1 || count > 2 || name[first] == digits[0]) return false;
    int value = 0;
    for (std::size_t index = first; index < name.size(); ++index) {
        std::size_t digit = digits.find(name[index]);
        if (digit == std::string::npos) return false;
        value = value * 16 + static_cast<int>(digit);
    }
    set->assign(name, 0, at);
    *number = value;
    return value <= MAX_GENERATION;
}

std::uint64_t set_hash_of(const char* text, std::size_t length) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t index = 0; index < length; ++index) {
        hash = (hash ^ static_cast<unsigned char>(text[index])) * 1099511628211ULL;
    }
    return hash;
}

}  // namespace

NameIndex::NameIndex(bool exactly)
    : mark_(name_as_compared(".B", exactly)), digits_(name_as_compared("0123456789abcdef", exactly)) {}

void NameIndex::clear(bool exactly) {
    mark_ = name_as_compared(".B", exactly);
    digits_ = name_as_compared("0123456789abcdef", exactly);
    text_.clear();
    generations_.clear();
    changed_.clear();
}

std::uint64_t NameIndex::key_of(std::uint64_t set_hash, int number) {
    return (set_hash << 8) | static_cast<std::uint8_t>(number);
}

namespace {

// The part of a key that tells the set.
std::uint64_t set_part(std::uint64_t key) { return key >> 8; }
int number_part(std::uint64_t key) { return static_cast<int>(key & 0xff); }

}  // namespace

void NameIndex::add(const std::string& name, EntryKind kind) {
    std::string set;
    int number = 0;
    if (!split_generation_name(name, mark_, digits_, &set, &number) || set.size() > 0xffff) return;
    generations_.push_back(Generation{key_of(set_hash_of(set.data(), set.size()), number),
                                      static_cast<std::uint32_t>(text_.size()), static_cast<std::uint16_t>(set.size()),
                                      static_cast<std::uint8_t>(kind)});
    text_ += set;
}

void NameIndex::done() {
    std::sort(generations_.begin(), generations_.end(),
              [](const Generation& one, const Generation& other) { return one.key < other.key; });
}

bool NameIndex::is_of(const Generation& generation, const std::string& set) const {
    return generation.set_length == set.size() && text_.compare(generation.set_start, generation.set_length, set) == 0;
}

EntryKind NameIndex::kind(const std::string& set, int number) const {
    if (!changed_.empty()) {
        auto changed = changed_.find({set, number});
        if (changed != changed_.end()) return changed->second;
    }
    if (number < 1 || number > MAX_GENERATION) return EntryKind::MISSING;
    std::uint64_t key = key_of(set_hash_of(set.data(), set.size()), number);
    for (auto at = first_at(key); at != generations_.end() && at->key == key; ++at) {
        if (is_of(*at, set)) return static_cast<EntryKind>(at->kind);
    }
    return EntryKind::MISSING;
}

EntryKind NameIndex::kind(const std::string& name) const {
    std::string set;
    int number = 0;
    return split_generation_name(name, mark_, digits_, &set, &number) ? kind(set, number) : EntryKind::MISSING;
}

std::vector<NameIndex::Generation>::const_iterator NameIndex::first_at(std::uint64_t key) const {
    return std::lower_bound(generations_.begin(), generations_.end(), key,
                            [](const Generation& generation, std::uint64_t wanted) { return generation.key < wanted; });
}

int NameIndex::latest(const std::string& set) const {
    int latest = 0;
    if (!changed_.empty()) {
        while (latest < MAX_GENERATION && kind(set, latest + 1) != EntryKind::MISSING) ++latest;
        return latest;
    }
    // The set's numbers lie side by side in ascending order (among those of
    // any set of the same hash): one search, then a walk.
    std::uint64_t first = key_of(set_hash_of(set.data(), set.size()), 1);
    for (auto at = first_at(first); at != generations_.end() && set_part(at->key) == set_part(first); ++at) {
        if (!is_of(*at, set) || number_part(at->key) <= latest) continue;
        if (number_part(at->key) != latest + 1) break;
        ++latest;
    }
    return latest;
}

bool NameIndex::all_regular(const std::string& set, int latest) const {
    if (!changed_.empty()) {
        for (int number = 1; number <= latest; ++number) {
            if (kind(set, number) != EntryKind::REGULAR_FILE) return false;
        }
        return true;
    }
    // One walk over the set's numbers, as latest() makes it.
    std::uint64_t first = key_of(set_hash_of(set.data(), set.size()), 1);
    int seen = 0;
    for (auto at = first_at(first); at != generations_.end() && set_part(at->key) == set_part(first) && seen < latest;
         ++at) {
        if (!is_of(*at, set) || number_part(at->key) <= seen) continue;
        if (number_part(at->key) != seen + 1 || static_cast<EntryKind>(at->kind) != EntryKind::REGULAR_FILE) {
            return false;
        }
        ++seen;
    }
    return seen == latest;
}

void NameIndex::change(const std::string& name, EntryKind kind) {
    std::string set;
    int number = 0;
    if (split_generation_name(name, mark_, digits_, &set, &number)) changed_[{set, number}] = kind;
}

// ---- Keys of temporary files ----

std::string set_key(const std::string& set_name, bool exactly) { return "s:" + name_as_compared(set_name, exactly); }
std::string file_key(const std::string& own_name, bool exactly) { return "f:" + name_as_compared(own_name, exactly); }
std::string cut_key(const std::string& hash) { return "h:" + hash; }

namespace {

// The set that a generation's name is of: the name without ".B" and its
// number, or "" when it is no generation's name.
std::string set_of_generation_name(const std::string& name, bool exactly) {
    std::size_t mark = name.rfind(".B");
    if (mark == std::string::npos || mark == 0) return "";
    std::string set = name.substr(0, mark);
    return generation_number_of(name, set, exactly) != 0 ? set : "";
}

}  // namespace

std::string temporary_key(const std::string& own_name, bool exactly) {
    TemporaryName read;
    if (!read_temporary_name(own_name, &read)) return "";
    if (!read.cut.empty()) return cut_key(read.cut);
    std::string set = set_of_generation_name(read.name, exactly);
    return set.empty() ? file_key(read.name, exactly) : set_key(set, exactly);
}

// ---- The reading ----

namespace {

// Only names that can be a generation or a temporary file are kept, so
// that a folder of many other files costs little.
bool matters(const char* name) {
    const char* mark = std::strrchr(name, '.');
    if (mark != nullptr && mark != name && (mark[1] == 'B' || mark[1] == 'b')) {
        std::size_t digits = std::strlen(mark + 2);
        if (digits >= 1 && digits <= 3) return true;
    }
    return is_temporary_name(name);
}

}  // namespace

void reread(FolderState& folder) {
    folder.names.clear(folder.exact_names);
    folder.temporaries.clear();
    folder.listed = false;
    folder.to_read = folder.handle >= 0;
}

namespace {

// Makes the reading that reread asked for, handing every entry to `each`
// too when it is given.
void read_when_asked(const FolderState& folder, const std::function<void(const FolderEntry&)>& each = nullptr) {
    if (!folder.to_read) return;
    folder.to_read = false;
    KeptError kept;
    folder.listed = read_folder(folder.handle, [&](const FolderEntry& entry) {
        if (each) each(entry);
        if (!matters(entry.name)) return;
        if (is_temporary_name(entry.name)) {
            folder.temporaries[temporary_key(entry.name, folder.exact_names)].push_back(entry.name);
        } else {
            folder.names.add(name_as_compared(entry.name, folder.exact_names), entry.kind);
        }
    }, matters) == 0;
    folder.names.done();
    for (auto& [key, names] : folder.temporaries) std::sort(names.begin(), names.end());
    kept.restore();
}

}  // namespace

bool reading_is_sure(const FolderState& folder) {
    read_when_asked(folder);
    return folder.handle >= 0 && folder.locked && folder.listed;
}

EntryKind listed_kind(const FolderState& folder, const GenerationSet& set, int number) {
    read_when_asked(folder);
    return folder.names.kind(name_as_compared(set.name, folder.exact_names), number);
}

EntryKind listed_kind(const FolderState& folder, const std::string& name) {
    read_when_asked(folder);
    return folder.names.kind(name_as_compared(name, folder.exact_names));
}

void note_given(FolderState& folder, const std::string& name, EntryKind kind) {
    read_when_asked(folder);
    folder.flush_due = true;
    if (is_temporary_name(name.c_str())) {
        auto& names = folder.temporaries[temporary_key(name, folder.exact_names)];
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        std::sort(names.begin(), names.end());
    } else {
        folder.names.change(name_as_compared(name, folder.exact_names), kind);
    }
}

void note_gone(FolderState& folder, const std::string& name) {
    read_when_asked(folder);
    folder.flush_due = true;
    if (is_temporary_name(name.c_str())) {
        auto found = folder.temporaries.find(temporary_key(name, folder.exact_names));
        if (found == folder.temporaries.end()) return;
        found->second.erase(std::remove(found->second.begin(), found->second.end(), name), found->second.end());
    } else {
        folder.names.change(name_as_compared(name, folder.exact_names), EntryKind::MISSING);
    }
}

bool temporaries_of(const FolderState& folder, const GenerationSet& set, const std::string& file_name,
                    std::vector<std::string>* found) {
    if (!reading_is_sure(folder)) return false;
    if (folder.temporaries.empty()) return true;  // the usual folder: nothing to look for
    // A temporary name cut short is the set's or the file's only by the hash
    // it carries, and then only when the start it kept is theirs too.
    auto add = [&](const std::string& key, const std::string& whole) {
        auto names = folder.temporaries.find(key);
        if (names == folder.temporaries.end()) return;
        for (const std::string& name : names->second) {
            TemporaryName read;
            if (!read_temporary_name(name, &read)) continue;
            if (!read.cut.empty() && name_as_compared(whole, folder.exact_names)
                                         .compare(0, read.name.size(), name_as_compared(read.name, folder.exact_names)) != 0) {
                continue;
            }
            found->push_back(name);
        }
    };
    add(set_key(set.name, folder.exact_names), set.name);
    add(file_key(file_name, folder.exact_names), file_name);
    add(cut_key(owner_hash(set.name)), set.name);
    add(cut_key(owner_hash(file_name)), file_name);
    std::sort(found->begin(), found->end());
    found->erase(std::unique(found->begin(), found->end()), found->end());
    return true;
}

int latest_in_reading(const FolderState& folder, const GenerationSet& set) {
    read_when_asked(folder);
    return folder.names.latest(name_as_compared(set.name, folder.exact_names));
}

bool listed_all_regular(const FolderState& folder, const GenerationSet& set, int latest) {
    return reading_is_sure(folder) && folder.names.all_regular(name_as_compared(set.name, folder.exact_names), latest);
}

// ---- Holding the folder ----

GenerationFolder::GenerationFolder() : state_(new FolderState) {}

GenerationFolder::~GenerationFolder() {
    if (state_->handle >= 0) close_file(state_->handle);
}

namespace {

void let_go(FolderState& folder) {
    if (folder.handle >= 0) close_file(folder.handle);
    folder = FolderState();
}

// The longest another user's process may keep the folder's lock before the
// file's work is given up: any user who may read the folder may lock it.
constexpr auto LONGEST_FOREIGN_WAIT = std::chrono::seconds(10);

// How often a run that holds the lock across the files of one folder asks
// whether another run waits for it, and how long it then waits for that run
// to take it (in pauses of 20 ms) before it asks for the lock again itself.
constexpr auto ASK_FOR_WAITERS_EVERY = std::chrono::milliseconds(100);
constexpr int PAUSES_FOR_THE_HAND_OVER = 10;

// Lets go of a lock held across files when another run waits for it, and
// waits for that run to take it: true when it was handed over.
bool handed_over(FolderState& folder) {
    auto now = std::chrono::steady_clock::now();
    if (now - folder.asked_at < ASK_FOR_WAITERS_EVERY) return false;
    folder.asked_at = now;
    if (!someone_waits(folder.handle)) return false;
    unlock_folder(folder.handle);
    folder.locked = false;
    folder.listed = false;
    for (int pause = 0; pause < PAUSES_FOR_THE_HAND_OVER && someone_waits(folder.handle); ++pause) pause_briefly();
    return true;
}

}  // namespace

int open_generation_folder(GenerationFolder& held, const char* file_specification, bool* earlier_unflushed) {
    FolderState& folder = held.state();
    std::string name = generations_folder_of(file_specification);
    if (folder.handle >= 0 && folder.name == name) return 0;
    int handle = open_folder(name.c_str());
    Look look;
    if (handle < 0 || look_at_handle(handle, &look) != 0) {
        KeptError kept;
        if (handle >= 0) close_file(handle);
        let_go(folder);
        kept.restore();
        return -1;
    }
    // The same folder under another name ("a", "./a") stays held as it is.
    if (folder.handle >= 0 && look.same_file_as(folder.look)) {
        close_file(handle);
        folder.name = name;
        return 0;
    }
    if (flush_generation_folder(held) != 0 && earlier_unflushed != nullptr) *earlier_unflushed = true;
    KeptError flushed;
    let_go(folder);
    flushed.restore();
    folder.name = name;
    folder.handle = handle;
    folder.look = look;
    folder.sizes_real = sizes_are_real(folder.handle);
    folder.longest = longest_name_in(folder.handle);
    folder.exact_names = compares_names_exactly(folder.handle);
    return 0;
}

std::string held_folder_name(const GenerationFolder& held) { return held.state().name; }

bool holds_folder_of(const GenerationFolder& held, const char* file_specification) {
    const FolderState& folder = held.state();
    return folder.handle >= 0 && folder.name == generations_folder_of(file_specification);
}

LockResult lock_generation_folder(GenerationFolder& held, LockMode mode,
                                  const std::function<std::string()>& ours, StoreProgress& progress) {
    FolderState& folder = held.state();
    LockResult result;
    if (folder.handle < 0) {
        result.outcome = Locking::UNLOCKED;
        return result;
    }
    KeptError kept;
    if (folder.locked && !handed_over(folder)) return result;
    bool told = false;
    bool announced = false;
    int locked = 0;
    auto since = std::chrono::steady_clock::now();
    while ((locked = lock_folder(folder.handle, mode == LockMode::SHARED)) == 0) {
        // Said while it waits, so that a run holding the lock across files
        // hands it over.
        announced = announce_waiting(folder.handle) == 0 || announced;
        long process = 0;
        std::string owner;
        bool known = find_lock_holder(folder.look, &process, &owner);
        if (known && !is_runners(owner) && owner != ours() &&
            std::chrono::steady_clock::now() - since >= LONGEST_FOREIGN_WAIT) {
            result.outcome = Locking::HELD_BY_ANOTHER;
            result.process = process;
            result.owner = owner;
            break;
        }
        if (!told) progress.waiting_for_another_run();
        told = true;
        if (pending_interrupt() != 0) {
            result.outcome = Locking::INTERRUPTED;
            break;
        }
        pause_briefly();
    }
    if (announced) withdraw_waiting(folder.handle);
    folder.locked = locked > 0;
    folder.asked_at = std::chrono::steady_clock::now();
    // A folder that can be read but not locked is worked on without the
    // lock, and without a reading it could rely on.
    if (locked < 0) result.outcome = Locking::UNLOCKED;
    if (folder.locked) reread(folder);
    kept.restore();
    return result;
}

bool read_folder_under_lock(GenerationFolder& held, const std::function<void(const FolderEntry&)>& each) {
    FolderState& folder = held.state();
    if (folder.handle < 0) return false;
    KeptError kept;
    if (!folder.locked || handed_over(folder)) {
        if (lock_folder(folder.handle, false) <= 0) {
            kept.restore();
            return false;
        }
        folder.locked = true;
        folder.asked_at = std::chrono::steady_clock::now();
    }
    reread(folder);
    read_when_asked(folder, each);
    // A reading that failed part-way is made again when the store next asks.
    bool read = folder.listed;
    if (!read) reread(folder);
    kept.restore();
    return read;
}

void unlock_generation_folder(GenerationFolder& held) {
    FolderState& folder = held.state();
    if (folder.handle < 0 || !folder.locked) return;
    unlock_folder(folder.handle);
    folder.locked = false;
    folder.listed = false;
}

int flush_generation_folder(GenerationFolder& held) {
    FolderState& folder = held.state();
    if (folder.handle < 0 || !folder.flush_due) return 0;
    folder.flush_due = false;
    return flush_folder(folder.handle);
}
