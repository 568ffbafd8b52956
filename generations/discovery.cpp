#include <utility>

#include "generations/folder.h"
#include "generations/generations.h"
#include "generations/trust.h"
#include "platform/file_services.h"

namespace {

// The set's latest generation as discovery counts it, from the folder's
// reading where it is sure (with, in `all_regular`, whether the reading
// says generations 1 to it are all regular files), else by a look at each
// name in turn: 0, or -1 when a name cannot be looked at (error number set).
int count_generations(const FolderState& folder, const GenerationSet& set, int* latest, bool* all_regular) {
    *all_regular = false;
    if (reading_is_sure(folder)) {
        *latest = latest_in_reading(folder, set, all_regular);
        return 0;
    }
    *latest = 0;
    while (*latest < MAX_GENERATION) {
        Look look;
        if (look_at(folder.handle, set.generation(*latest + 1), &look) != 0) {
            return error_number == ERR_NOT_FOUND ? 0 : -1;
        }
        ++*latest;
    }
    return 0;
}

// A file whose owner is not its set's: both named, and the fix, which only
// its user can judge (the file may have been given away on purpose, or
// replaced by another user's file of the same name).
std::string not_the_files_told(const FileAtHand& file, const std::string& set_owner) {
    return file.specification + " belongs to " + owner_shown(file.look.owner) + ", its generations to " +
           owner_shown(set_owner) + " (if the file is rightly " + owner_shown(file.look.owner) + "'s, " +
           owner_change_told(file.look.owner) + "; else it is not the file they were kept for)";
}

Discovery told(Discovered outcome, const std::string& text) {
    Discovery discovery;
    discovery.outcome = outcome;
    discovery.told = text;
    return discovery;
}

// The first of generations 1 to `latest` that is no regular file, told:
// "" when every one is.
std::string first_not_regular(const FolderState& folder, const GenerationSet& set, int latest) {
    for (int number = 1; number <= latest; ++number) {
        if (reading_is_sure(folder) && listed_kind(folder, set, number) == EntryKind::REGULAR_FILE) continue;
        Look look;
        if (look_at(folder.handle, set.generation(number), &look) != 0) continue;
        if (look.kind != EntryKind::REGULAR_FILE) return what_stands(set.shown(number), look, Trust::NOT_REGULAR);
    }
    return "";
}

// Why a newest generation whose owner may not own the set stops the file:
// a set whose generations all belong to one other user is the file's own
// set with the file given to someone else (or the set moved), and the line
// names both owners and the fix; otherwise the newest is another user's
// plant among the set's.
Discovery refused_owner(const FolderState& folder, const FileAtHand& file, const GenerationSet& set, int latest,
                        const Look& newest) {
    bool one_owner = true;
    for (int number = 1; number < latest && one_owner; ++number) {
        Look look;
        one_owner = look_at(folder.handle, set.generation(number), &look) == 0 && look.owner == newest.owner;
    }
    if (one_owner) {
        return told(Discovered::NOT_THE_FILES, not_the_files_told(file, newest.owner));
    }
    return told(Discovered::FOREIGN, refusal(set.shown(latest), newest, Trust::OTHER_OWNER, file.specification));
}

// The newest generation could not be opened: another user's lock stops the
// file; a lock of the program's user or of the set's owner, and any other
// failure of a name that passes the rule, is the failure of discovery. A
// name that turned out to be no regular file, or another user's, is one
// that fails the rule.
Discovery unopenable(const FolderState& folder, const FileAtHand& file, const GenerationSet& set, int latest,
                     const Opened& opened) {
    KeptError kept;
    std::string shown = set.shown(latest);
    Look look;
    bool looked = look_at(folder.handle, set.generation(latest), &look) == 0;
    kept.restore();
    if (looked && look.kind != EntryKind::REGULAR_FILE) {
        return told(Discovered::FOREIGN, what_stands(shown, look, Trust::NOT_REGULAR));
    }
    if (looked && !may_own_set(look.owner, file.look.owner) && file.look.kind != EntryKind::MISSING) {
        return refused_owner(folder, file, set, latest, look);
    }
    if (looked && opened.locked) {
        long process = 0;
        std::string holder;
        if (find_lock_holder(look, &process, &holder)) {
            std::string lock = shown + " is locked by process " + std::to_string(process) + " of " + owner_shown(holder);
            kept.restore();
            bool ours = is_runners(holder) || holder == look.owner;
            return told(ours ? Discovered::UNOPENABLE : Discovered::LOCKED_BY_OTHER, lock);
        }
        return told(Discovered::UNOPENABLE, shown + " is locked by another program");
    }
    return told(Discovered::UNOPENABLE, shown + " cannot be opened");
}

}  // namespace

Discovery discover_generations(GenerationFolder& held, const FileAtHand& file, GenerationSet& set) {
    FolderState& folder = held.state();
    // A name the reading did not foresee (gone or come meanwhile, by a hand
    // other than a keepgen run's) is read again once.
    for (int attempt = 0;; ++attempt) {
        Discovery discovery;
        bool all_regular = false;
        if (count_generations(folder, set, &discovery.latest, &all_regular) != 0) {
            discovery.outcome = Discovered::UNREADABLE;
            discovery.told = set.shown(discovery.latest + 1) + " cannot be looked at";
            return discovery;
        }
        int latest = discovery.latest;
        if (latest == 0) return discovery;
        std::string not_regular = all_regular ? "" : first_not_regular(folder, set, latest);
        if (!not_regular.empty()) return told(Discovered::FOREIGN, not_regular);
        Opened newest = open_at(folder.handle, set.generation(latest), Opening::GENERATION);
        if (newest.handle < 0) {
            if (error_number == ERR_NOT_FOUND && attempt == 0 && reading_is_sure(folder)) {
                reread(folder);
                continue;
            }
            Discovery failed = unopenable(folder, file, set, latest, newest);
            failed.latest = latest;
            return failed;
        }
        newest.look.size_real = folder.sizes_real;
        auto refuse = [&](Discovery refusal) {
            close_keeping_error(newest.handle);
            refusal.latest = latest;
            return refusal;
        };
        // The owner of a missing file is nobody's to check against: the set
        // is its newest generation's owner's.
        bool file_there = file.look.kind != EntryKind::MISSING;
        if (file_there && !may_own_set(newest.look.owner, file.look.owner)) {
            return refuse(refused_owner(folder, file, set, latest, newest.look));
        }
        Trust trust = trust_of_generation(newest.look, newest.look.owner);
        if (trust != Trust::TRUSTED) {
            return refuse(told(Discovered::FOREIGN, refusal(set.shown(latest), newest.look, trust, file.specification)));
        }
        set.owner = newest.look.owner;
        if (file_there && !file_is_the_sets(file.look.owner, set.owner)) {
            // Open still: its record may say the set is another file's.
            Discovery other = told(Discovered::NOT_THE_FILES, not_the_files_told(file, set.owner));
            other.latest = latest;
            other.newest = std::move(newest);
            return other;
        }
        discovery.outcome = Discovered::NEWEST;
        discovery.newest = std::move(newest);
        return discovery;
    }
}
