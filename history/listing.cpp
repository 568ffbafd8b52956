#include <algorithm>
#include <cstdio>

#include "generations/folder.h"
#include "generations/generations.h"
#include "generations/listing.h"
#include "generations/trust.h"
#include "history/history.h"
#include "platform/console.h"
#include "platform/file_services.h"
#include "platform/history_services.h"
#include "platform/paths.h"

namespace {

std::string local_time(long long seconds) { return local_time_text(seconds); }

// "B1", "Ba": the number as a generation's name ends with it.
std::string number_in_name(int number) { return generation_suffix(number).substr(1); }

// Whether the file holds what the generation `name` of the folder holds.
bool same_as_file(GenerationFolder& held, const FileAtHand& file, const std::string& name) {
    if (file.look.kind != EntryKind::REGULAR_FILE) return false;
    Opened opened = open_file(held, file);
    if (opened.handle < 0) return false;
    Opened generation = open_at(held.state().handle, name, Opening::GENERATION);
    generation.look.size_real = held.state().sizes_real;
    bool same = generation.handle >= 0 && compare_with_generation(opened, generation) == Comparison::SAME;
    if (generation.handle >= 0) close_file(generation.handle);
    close_file(opened.handle);
    return same;
}

// The owner a set's names must have: the owner of its newest generation
// that may own the file's set (the program's user or the file's owner; any
// for a file that is gone), as the rule of trust.h has it. "" when no
// generation may.
std::string owner_of_listing(const FolderState& folder, const std::map<int, std::string>& generations,
                             const Look& file) {
    for (int number = latest_listed(generations); number >= 1; --number) {
        Look look;
        if (look_at(folder.handle, generations.at(number), &look) != 0 || look.kind != EntryKind::REGULAR_FILE) continue;
        if (file.kind == EntryKind::MISSING || may_own_set(look.owner, file.owner)) return look.owner;
    }
    return "";
}

// One line of the listing for generation `number` at `name`: what stands
// there, and for a generation its size, time, whether it equals the file,
// the file it came from where that is another, and the limit it was kept
// with.
void list_generation(GenerationFolder& held, const FileAtHand& file, const std::string& owner, int number,
                     const std::string& name, bool beyond_gap, bool mixed) {
    const FolderState& folder = held.state();
    Look look;
    std::string mark;
    if (look_at(folder.handle, name, &look) != 0) mark = "gone while listed";
    Trust trust = mark.empty() ? trust_of_generation(look, owner) : Trust::TRUSTED;
    switch (trust) {
    case Trust::NOT_REGULAR:
        mark = look.kind == EntryKind::SYMBOLIC_LINK ? "a symbolic link, never followed"
               : look.kind == EntryKind::FOLDER      ? "a folder, not a generation"
                                                     : "not a regular file";
        break;
    case Trust::OTHER_OWNER:
        mark = "belongs to " + owner_shown(look.owner) + ", not to the owner of " + shown_name(file.specification) +
               (owner.empty() ? "" : "'s set (" + owner_shown(owner) + ")") + ": not a generation";
        break;
    case Trust::SHARED_WRITABLE: mark = "has other names that others may write: not a generation"; break;
    case Trust::TRUSTED: break;
    }
    if (!mark.empty()) {
        std::printf("  %3d  %-4s  %s\n", number, number_in_name(number).c_str(), mark.c_str());
        return;
    }
    std::string notes;
    if (same_as_file(held, file, name)) notes += "  same as the file";
    if (beyond_gap) notes += "  beyond a gap: keepgen does not count it";
    Opened generation = open_at(folder.handle, name, Opening::GENERATION, &look);
    if (generation.handle >= 0) {
        std::string recorded = recorded_owner_name(generation.handle);
        bool exactly = folder.exact_names;
        if (!recorded.empty() && name_as_compared(recorded, exactly) != name_as_compared(file.own_name, exactly)) {
            notes += "  from " + shown_name(recorded);
        }
        // In a set that holds more than one history, a copy without a
        // record may be any of them: --restore wants --force for it.
        if (recorded.empty() && mixed) notes += "  carries no record: it may be another file's";
        if (int limit = recorded_limit(generation.handle); limit != 0) notes += "  limit " + std::to_string(limit);
        close_file(generation.handle);
    }
    std::printf("  %3d  %-4s %12lld  %s%s\n", number, number_in_name(number).c_str(), look.size,
                local_time(look.modified).c_str(), notes.c_str());
}

// What a leftover of an interrupted run is, and what becomes of it; one
// of another user, or that is no file, is not the set's at all, which its
// line says after what it is.
std::string leftover_told(const FolderState& folder, const Leftover& leftover, const std::string& owner) {
    const std::string next_run = "the next keepgen run on the file";
    std::string what;
    std::string fate;
    switch (leftover.kind) {
    case Leftover::ROTATION_MARKER:
        what = "generation 1 of " + std::to_string(leftover.count) + ", moved aside by an interrupted rotation";
        fate = next_run + " puts it back, or erases it if the rotation was complete";
        break;
    case Leftover::RESTORE_MARKER:
        what = "generation 1, moved aside by an interrupted restore of generation " + std::to_string(leftover.restored);
        fate = next_run + ", or the same restore, puts it right";
        break;
    case Leftover::RESTORE_PLACEHOLDER:
        what = "marks an interrupted restore of generation " + std::to_string(leftover.restored);
        fate = next_run + ", or the same restore, puts it right";
        break;
    case Leftover::UNFINISHED_COPY:
        what = "an unfinished copy of an interrupted run, never a generation";
        fate = next_run + " removes it";
        break;
    case Leftover::UNKNOWN:
        what = "left by an interrupted run of an earlier keepgen";
        fate = "it may hold the only copy of a generation, and keepgen leaves it and the set alone until it is looked at "
               "and moved away";
        break;
    }
    Look look;
    if (look_at(folder.handle, leftover.name, &look) == 0) {
        Trust trust = trust_of_leftover(look, owner);
        if (trust != Trust::TRUSTED) {
            return what + ", to go by its name; but it " + what_stands("it", look, trust).substr(3) +
                   ": not this set's, and keepgen leaves it alone";
        }
    }
    return what + (leftover.kind == Leftover::UNKNOWN ? ": " : "; ") + fate;
}

// Whether `name` ends as a generation's name does (".B9", ".B0", ".Bzz").
bool looks_like_a_generation(const std::string& name) {
    std::size_t mark = name.rfind(".B");
    return mark != std::string::npos && mark > 0 && mark + 2 < name.size() && name[mark - 1] != '/' &&
           name.find('/', mark) == std::string::npos;
}

// Lists one file; true when it has at least one generation. A name that
// does not exist and has no generations is said on standard error
// (`missing`).
bool list_file(const std::string& name, bool* failed, bool* missing) {
    Subject subject;
    if (!open_subject(name, &subject)) {
        *failed = true;
        return false;
    }
    StoreProgress quiet;
    std::string ours = subject.file.look.owner;
    lock_generation_folder(subject.folder, LockMode::SHARED, [&] { return ours; }, quiet);
    SetListing listing;
    if (list_generation_set(subject.folder, subject.file, subject.set, &listing) != 0) {
        complain("cannot list the folder of " + shown_name(name) + ": it " + reason_for(error_number));
        *failed = true;
        return false;
    }
    const FolderState& folder = subject.folder.state();
    bool there = subject.file.look.kind != EntryKind::MISSING;
    if (!there && listing.generations.empty() && listing.leftovers.empty()) {
        complain(shown_name(name) + (looks_like_a_generation(name) ? " is not a generation: no such file"
                                                                    : " does not exist"));
        *missing = true;
        return false;
    }
    std::printf("%s\n", shown_name(name).c_str());
    int counted = latest_listed(listing.generations);
    if (!there && counted >= 1) {
        std::printf("  the file does not exist: keepgen-history --restore %d %s makes it again\n", counted,
                    shown_name(name).c_str());
    } else if (!there) {
        std::printf("  the file does not exist\n");
    }
    std::string owner = owner_of_listing(folder, listing.generations, subject.file.look);
    bool mixed = !recorded_histories(subject).empty();
    bool any = false;
    for (const auto& [number, generation] : listing.generations) {
        list_generation(subject.folder, subject.file, owner, number, generation, number > counted, mixed);
        Look look;
        any = any || (look_at(folder.handle, generation, &look) == 0 && look.kind == EntryKind::REGULAR_FILE);
    }
    if (listing.generations.empty()) std::printf("  no generations\n");
    for (const std::string& other : listing.sharing) {
        std::printf("  shares its generations with %s\n", shown_name(subject.set.folder_part + other).c_str());
    }
    for (const Leftover& leftover : listing.leftovers) {
        std::printf("  %s: %s\n", shown_name(subject.set.folder_part + leftover.name).c_str(),
                    leftover_told(folder, leftover, owner).c_str());
    }
    return any;
}

// One line for a file of a folder's set, `generations`: how many it has,
// the newest one's time, and whether the file equals it, or how to make it
// again where it is gone.
bool list_set_file(GenerationFolder& held, const std::string& folder_part, const std::string& name,
                   const std::map<int, std::string>& generations) {
    int latest = latest_listed(generations);
    std::string line = "  " + shown_name(name) + "  " + std::to_string(latest) + (latest == 1 ? " generation" : " generations");
    if (latest >= 1) {
        Look newest;
        look_at(held.state().handle, generations.at(latest), &newest);
        line += ", the newest of " + local_time(newest.modified);
        FileAtHand file;
        FileFound found = find_file(held, (folder_part + name).c_str(), false, &file);
        if (found.outcome == Finding::MISSING) {
            line += ", the file does not exist: keepgen-history --restore " + std::to_string(latest) + " " +
                    shown_name(folder_part + name) + " makes it again";
        } else if (found.outcome != Finding::FOUND) {
            line += ", the file cannot be read";
        } else {
            line += same_as_file(held, file, generations.at(latest)) ? ", same as the file" : ", the file has changed since";
        }
    }
    std::printf("%s\n", line.c_str());
    return latest >= 1;
}

// The file recorded on the newest of `generations`, as its record names it:
// "" when none is, and `newest` the newest's handle, open, or -1.
std::string recorded_on_newest(const FolderState& folder, const std::map<int, std::string>& generations, int* newest) {
    *newest = -1;
    int latest = latest_listed(generations);
    if (latest == 0) return "";
    Opened opened = open_at(folder.handle, generations.at(latest), Opening::GENERATION);
    if (opened.handle < 0) return "";
    *newest = opened.handle;
    return recorded_owner_name(opened.handle);
}

// The lines of one stem of a folder: each set credited to the file its
// newest generation records (found by its number where it was renamed), a
// whole-name set to its file, a set without a record to every file of the
// stem, and a recorded file that is gone named with how to make it again.
// True when a set with generations was listed.
bool list_stem(GenerationFolder& held, const std::string& folder_part, const FolderSet& set) {
    const FolderState& folder = held.state();
    int newest = -1;
    std::string recorded = recorded_on_newest(folder, set.generations, &newest);
    std::string owner;  // the file of the stem's set, by own name
    if (newest >= 0 && !recorded.empty()) {
        for (const std::string& name : set.files) {
            FileAtHand file;
            if (find_file(held, (folder_part + name).c_str(), false, &file).outcome != Finding::FOUND) continue;
            if (owner_of_set(held, file, newest).kind == SetOwner::THIS_FILE) {
                owner = name;
                break;
            }
        }
    }
    if (newest >= 0) close_file(newest);
    bool unrecorded = !set.generations.empty() && recorded.empty();
    bool any = false;
    if (!set.generations.empty() && owner.empty()) {
        // Kept for a file that is gone, or for none named.
        if (!recorded.empty() || set.files.empty()) {
            any = list_set_file(held, folder_part, recorded.empty() ? set.stem : recorded, set.generations) || any;
        }
    }
    std::vector<std::string> listed;
    for (const std::string& name : set.files) {
        auto whole = set.whole_names.find(name);
        if (name == owner || (unrecorded && whole == set.whole_names.end())) {
            any = list_set_file(held, folder_part, name, set.generations) || any;
            if (unrecorded && set.files.size() > 1) std::printf("    shares its generations with the others of its stem\n");
        } else if (whole != set.whole_names.end()) {
            int handle = -1;
            std::string of = recorded_on_newest(folder, whole->second, &handle);
            if (handle >= 0) close_file(handle);
            if (name_as_compared(of, folder.exact_names) == name_as_compared(name, folder.exact_names)) {
                any = list_set_file(held, folder_part, name, whole->second) || any;
            }
        }
        listed.push_back(name);
    }
    // Whole-name sets of files that are gone.
    for (const auto& [name, generations] : set.whole_names) {
        if (std::find(listed.begin(), listed.end(), name) != listed.end()) continue;
        int handle = -1;
        std::string of = recorded_on_newest(folder, generations, &handle);
        if (handle >= 0) close_file(handle);
        if (name_as_compared(of, folder.exact_names) == name_as_compared(name, folder.exact_names)) {
            any = list_set_file(held, folder_part, name, generations) || any;
        }
    }
    Look nobody;
    std::string set_owner = owner_of_listing(folder, set.generations, nobody);
    // Named as the files are, within the folder of the heading.
    for (const Leftover& leftover : set.leftovers) {
        std::printf("    %s: %s\n", shown_name(leftover.name).c_str(), leftover_told(folder, leftover, set_owner).c_str());
    }
    return any;
}

// Each file of the folder that has generations, a line each.
bool list_folder(const std::string& folder_name, bool* failed) {
    std::string folder_part = folder_name.back() == '/' ? folder_name : folder_name + "/";
    GenerationFolder held;
    std::string any_file = folder_part + "x";
    StoreProgress quiet;
    if (open_generation_folder(held, any_file.c_str()) != 0) {
        complain("cannot list " + shown_name(folder_name) + ": it " + reason_for(error_number));
        *failed = true;
        return false;
    }
    lock_generation_folder(held, LockMode::SHARED, [] { return std::string(); }, quiet);
    std::printf("%s\n", shown_name(folder_part).c_str());
    bool any = false;
    bool listed_any = false;
    int read = list_folder_sets(held, [&](const FolderSet& set) {
        listed_any = true;
        any = list_stem(held, folder_part, set) || any;
    });
    if (read != 0) {
        complain("cannot list " + shown_name(folder_name) + ": it " + reason_for(error_number));
        *failed = true;
        return false;
    }
    if (!listed_any) std::printf("  no file here has generations\n");
    return any;
}

// Whether `name` leads to a folder.
bool is_folder(const std::string& name) {
    int folder = open_folder(name.c_str());
    if (folder < 0) return false;
    close_file(folder);
    return true;
}

}  // namespace

int list_files(const std::vector<std::string>& files) {
    bool any = false;
    bool failed = false;
    bool missing = false;
    for (const std::string& file : files) {
        if (is_folder(file)) {
            any = list_folder(file, &failed) || any;
            continue;
        }
        Subject subject;
        std::string told;
        if (open_generation_folder(subject.folder, file.c_str()) == 0) {
            FileFound found = find_file(subject.folder, file.c_str(), false, &subject.file);
            subject.set = stem_set_of(file.c_str());
            if (found.outcome != Finding::MISSING && names_a_generation(subject, &told)) {
                // Not a file with a history of its own.
                std::printf("%s\n", told.c_str());
                any = true;
                continue;
            }
        }
        any = list_file(file, &failed, &missing) || any;
    }
    if (std::fflush(stdout) != 0 || failed) return HISTORY_ERROR;
    return any && !missing ? HISTORY_DONE : HISTORY_NONE_FOUND;
}
