#include "generations/folder.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/file_services.h"
#include "platform/interrupts.h"
#include "platform/paths.h"
#include "platform/temporary_names.h"

// ---- NameIndex ----

namespace {

// The set and number of a generation's name as compared (".B" and one or
// two hexadecimal digits, `digit_values` giving each character's value or
// -1): false when it names none within MAX_GENERATION; the set is the
// name's first `set_length` bytes.
bool split_generation_name(std::string_view name, std::string_view mark,
                           const std::array<std::int16_t, 256>& digit_values, std::size_t* set_length, int* number) {
    for (std::size_t digits = 1; digits <= 2; ++digits) {
        if (name.size() <= mark.size() + digits) return false;  // the set's name is never empty
        std::size_t at = name.size() - digits - mark.size();
        std::size_t same = 0;
        while (same < mark.size() && name[at + same] == mark[same]) ++same;
        if (same < mark.size()) continue;
        int value = 0;
        for (std::size_t index = at + mark.size(); index < name.size(); ++index) {
            int digit = digit_values[static_cast<unsigned char>(name[index])];
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        // "x.B01" is no generation's name.
        if (digits == 2 && value < 16) return false;
        *set_length = at;
        *number = value;
        return value >= 1 && value <= MAX_GENERATION;
    }
    return false;
}

// Eight bytes at a step: a set's name is hashed once for each of its
// generations in the reading.
std::uint64_t set_hash_of(const char* text, std::size_t length) {
    std::uint64_t hash = 14695981039346656037ULL ^ length;
    std::size_t index = 0;
    for (; index + 8 <= length; index += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text + index, 8);
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
        hash ^= hash >> 29;
    }
    std::uint64_t rest = 0;
    if (index == length) {
        return hash ^ (hash >> 32);
    } else if (length >= 8) {
        std::memcpy(&rest, text + length - 8, 8);  // the last eight, some of them hashed already
    } else {
        for (; index < length; ++index) rest = rest << 8 | static_cast<unsigned char>(text[index]);
    }
    hash = (hash ^ rest) * 0x9e3779b97f4a7c15ULL;
    return hash ^ (hash >> 32);
}

}  // namespace

NameIndex::NameIndex(bool exactly) { clear(exactly); }

void NameIndex::clear(bool exactly) {
    mark_ = name_as_compared(".B", exactly);
    std::string digits = name_as_compared("0123456789abcdef", exactly);
    digit_values_.fill(-1);
    for (std::size_t value = 0; value < digits.size(); ++value) {
        digit_values_[static_cast<unsigned char>(digits[value])] = static_cast<std::int16_t>(value);
    }
    text_.clear();
    generations_.clear();
    changed_.clear();
    std::fill(recent_sets_.begin(), recent_sets_.end(), RecentSet());
}

std::uint64_t NameIndex::key_of(std::uint64_t set_hash, int number) {
    return ((set_hash & 0xffffffff) << 8) | static_cast<std::uint8_t>(number);
}

namespace {

// The part of a key that tells the set.
std::uint64_t set_part(std::uint64_t key) { return key >> 8; }
int number_part(std::uint64_t key) { return static_cast<int>(key & 0xff); }

}  // namespace

void NameIndex::add(const std::string& name, EntryKind kind) { add(name.data(), name.size(), kind); }

void NameIndex::add(const char* name, std::size_t length, EntryKind kind) {
    std::size_t set_length = 0;
    int number = 0;
    if (!split_generation_name({name, length}, mark_, digit_values_, &set_length, &number) || set_length > 0xffff) {
        return;
    }
    std::uint64_t hash = set_hash_of(name, set_length);
    generations_.push_back(Generation{key_of(hash, number), text_of(hash, name, set_length),
                                      static_cast<std::uint16_t>(set_length), static_cast<std::uint8_t>(kind)});
}

std::uint32_t NameIndex::text_of(std::uint64_t hash, const char* set, std::size_t length) {
    if (recent_sets_.empty()) recent_sets_.resize(RECENT_SETS);
    // Two ways to a slot, the one seen last first.
    RecentSet* slot = &recent_sets_[hash % (RECENT_SETS / 2) * 2];
    for (int way = 0; way < 2; ++way) {
        const RecentSet& recent = slot[way];
        if (recent.hash == hash && recent.length == length &&
            std::memcmp(text_.data() + recent.start, set, length) == 0) {
            return recent.start;
        }
    }
    slot[1] = slot[0];
    slot[0] = RecentSet{hash, static_cast<std::uint32_t>(text_.size()), static_cast<std::uint16_t>(length)};
    text_.append(set, length);
    return slot[0].start;
}

void NameIndex::expect(std::size_t entries) {
    // Room asked for and never used costs address space, not memory; the
    // cap keeps a wild hint from asking for more than that.
    constexpr std::size_t MOST_EXPECTED = std::size_t(1) << 22;
    generations_.reserve(std::min(entries, MOST_EXPECTED));
}

void NameIndex::done() {
    // Spread over buckets by the key's top bits in place, then each bucket
    // sorted on its own: a reading holds tens of thousands of generations,
    // and one comparison sort of them all costs several times as much, a
    // second array of them as many fresh pages again.
    constexpr int BUCKET_BITS = 11;
    constexpr std::size_t BUCKETS = std::size_t(1) << BUCKET_BITS;
    auto bucket_of = [](const Generation& generation) {
        return static_cast<std::size_t>(generation.key >> (KEY_BITS - BUCKET_BITS));
    };
    std::array<std::uint32_t, BUCKETS> next{};  // the first place of the bucket not yet filled
    std::array<std::uint32_t, BUCKETS> ends{};
    for (const Generation& generation : generations_) ++ends[bucket_of(generation)];
    std::uint32_t start = 0;
    for (std::size_t bucket = 0; bucket < BUCKETS; ++bucket) {
        next[bucket] = start;
        start += ends[bucket];
        ends[bucket] = start;
    }
    for (std::size_t bucket = 0; bucket < BUCKETS; ++bucket) {
        while (next[bucket] < ends[bucket]) {
            Generation& here = generations_[next[bucket]];
            std::size_t home = bucket_of(here);
            if (home == bucket) {
                ++next[bucket];
            } else {
                std::swap(here, generations_[next[home]++]);
            }
        }
    }
    auto from = generations_.begin();
    for (std::size_t bucket = 0; bucket < BUCKETS; ++bucket) {
        auto to = generations_.begin() + ends[bucket];
        if (to - from > 1 && !placed_by_number(from, to)) {
            std::sort(from, to, [](const Generation& one, const Generation& other) { return one.key < other.key; });
        }
        from = to;
    }
}

bool NameIndex::placed_by_number(std::vector<Generation>::iterator from, std::vector<Generation>::iterator to) {
    // The usual bucket: the generations of one set, each number once.
    std::uint64_t set = set_part(from->key);
    std::array<Generation, MAX_GENERATION + 1> placed;
    std::bitset<MAX_GENERATION + 1> seen;
    for (auto at = from; at != to; ++at) {
        int number = number_part(at->key);
        if (set_part(at->key) != set || seen[number]) return false;
        seen.set(number);
        placed[number] = *at;
    }
    for (int number = 0; number <= MAX_GENERATION; ++number) {
        if (seen[number]) *from++ = placed[number];
    }
    return true;
}

bool NameIndex::is_of(const Generation& generation, const std::string& set, std::uint32_t* known) const {
    if (generation.set_length != set.size()) return false;
    if (generation.set_start == *known) return true;
    if (text_.compare(generation.set_start, generation.set_length, set) != 0) return false;
    *known = generation.set_start;
    return true;
}

EntryKind NameIndex::kind(const std::string& set, int number) const {
    if (!changed_.empty()) {
        auto changed = changed_.find({set, number});
        if (changed != changed_.end()) return changed->second;
    }
    if (number < 1 || number > MAX_GENERATION) return EntryKind::MISSING;
    std::uint64_t key = key_of(set_hash_of(set.data(), set.size()), number);
    std::uint32_t known = NOT_KNOWN;
    for (auto at = first_at(key); at != generations_.end() && at->key == key; ++at) {
        if (is_of(*at, set, &known)) return static_cast<EntryKind>(at->kind);
    }
    return EntryKind::MISSING;
}

EntryKind NameIndex::kind(const std::string& name) const {
    std::size_t set_length = 0;
    int number = 0;
    if (!split_generation_name(name, mark_, digit_values_, &set_length, &number)) return EntryKind::MISSING;
    return kind(name.substr(0, set_length), number);
}

std::vector<NameIndex::Generation>::const_iterator NameIndex::first_at(std::uint64_t key) const {
    return std::lower_bound(generations_.begin(), generations_.end(), key,
                            [](const Generation& generation, std::uint64_t wanted) { return generation.key < wanted; });
}

int NameIndex::latest(const std::string& set, bool* all_regular) const {
    int latest = 0;
    bool regular = true;
    if (!changed_.empty()) {
        for (EntryKind found; latest < MAX_GENERATION && (found = kind(set, latest + 1)) != EntryKind::MISSING;) {
            regular = regular && found == EntryKind::REGULAR_FILE;
            ++latest;
        }
    } else {
        // The set's numbers lie side by side in ascending order (among those
        // of any set of the same hash): one search, then a walk.
        std::uint64_t first = key_of(set_hash_of(set.data(), set.size()), 1);
        std::uint32_t known = NOT_KNOWN;
        for (auto at = first_at(first); at != generations_.end() && set_part(at->key) == set_part(first); ++at) {
            if (!is_of(*at, set, &known) || number_part(at->key) <= latest) continue;
            if (number_part(at->key) != latest + 1) break;
            regular = regular && static_cast<EntryKind>(at->kind) == EntryKind::REGULAR_FILE;
            ++latest;
        }
    }
    if (all_regular != nullptr) *all_regular = regular;
    return latest;
}

void NameIndex::change(const std::string& name, EntryKind kind) {
    std::size_t set_length = 0;
    int number = 0;
    if (split_generation_name(name, mark_, digit_values_, &set_length, &number)) {
        changed_[{name.substr(0, set_length), number}] = kind;
    }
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
bool may_be_generation(const char* name) {
    const char* mark = std::strrchr(name, '.');
    if (mark == nullptr || mark == name || (mark[1] != 'B' && mark[1] != 'b')) return false;
    std::size_t digits = std::strlen(mark + 2);
    return digits >= 1 && digits <= 3;
}

// A temporary file's own name starts with '.'.
bool may_be_temporary(const char* name) { return name[0] == '.' && is_temporary_name(name); }

bool matters(const char* name) { return may_be_generation(name) || may_be_temporary(name); }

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
    // A folder's size is a dozen bytes or more an entry where it tells one
    // (ext4, XFS, tmpfs), so that the reading's room is taken at once.
    folder.names.expect(static_cast<std::size_t>(std::max(folder.look.size, 0LL)) / 12);
    folder.listed = read_folder(folder.handle, [&](const FolderEntry& entry) {
        if (each) each(entry);
        if (may_be_temporary(entry.name)) {
            folder.temporaries[temporary_key(entry.name, folder.exact_names)].push_back(entry.name);
        } else if (folder.exact_names) {
            folder.names.add(entry.name, entry.length, entry.kind);  // which passes over other names itself
        } else if (may_be_generation(entry.name)) {
            folder.names.add(name_as_compared(entry.name, false), entry.kind);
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

int latest_in_reading(const FolderState& folder, const GenerationSet& set, bool* all_regular) {
    read_when_asked(folder);
    if (folder.exact_names) return folder.names.latest(set.name, all_regular);
    return folder.names.latest(name_as_compared(set.name, false), all_regular);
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

int open_generation_folder(GenerationFolder& held, const char* file_specification, std::string* earlier_unflushed) {
    FolderState& folder = held.state();
    // The name of the folder comes from the folder part alone: the part the
    // folder was reached by reaches it again without making its name.
    std::string_view part(file_specification, folder_part_length(file_specification));
    if (folder.handle >= 0 && folder.folder_part == part) return 0;
    std::string name = generations_folder_of(file_specification);
    if (folder.handle >= 0 && held_folder_name(held) == name) {
        folder.folder_part = part;
        return 0;
    }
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
        folder.folder_part = part;
        return 0;
    }
    if (flush_generation_folder(held) != 0 && earlier_unflushed != nullptr) *earlier_unflushed = held_folder_name(held);
    KeptError flushed;
    let_go(folder);
    flushed.restore();
    folder.folder_part = part;
    folder.handle = handle;
    folder.look = look;
    folder.sizes_real = sizes_are_real(folder.handle);
    folder.longest = longest_name_in(folder.handle);
    folder.exact_names = compares_names_exactly(folder.handle);
    return 0;
}

std::string held_folder_name(const GenerationFolder& held) {
    const FolderState& folder = held.state();
    return folder.handle >= 0 ? folder_named_by(folder.folder_part) : std::string();
}

bool holds_folder_of(const GenerationFolder& held, const char* file_specification) {
    const FolderState& folder = held.state();
    if (folder.handle < 0) return false;
    std::string_view part(file_specification, folder_part_length(file_specification));
    return folder.folder_part == part || held_folder_name(held) == generations_folder_of(file_specification);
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
