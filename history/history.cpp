#include "history/history.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "generations/folder.h"
#include "generations/generations.h"
#include "generations/restore.h"
#include "generations/trust.h"
#include "platform/console.h"
#include "platform/error_texts.h"
#include "platform/file_services.h"
#include "platform/history_services.h"
#include "platform/interrupts.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// The texts for when the catalogue cannot be read.
std::string fixed_reason_for(int number) {
    switch (number) {
    case ERR_NOT_FOUND: return "does not exist";
    case ERR_ACCESS: return "cannot be read (no right, a lock, or not a regular file)";
    case ERR_IN_USE: return "is in use";
    default: return "cannot be read (error " + std::to_string(number) + ")";
    }
}

// Says what was put right before the restore, as keepgen's runs say it.
void tell_repair(const RepairResult& repair, const std::string& name) {
    switch (repair.outcome) {
    case Repair::NOTHING: break;
    case Repair::ROTATION_PUT_BACK: complain(name + ": put back an interrupted rotation"); break;
    case Repair::ROTATION_FINISHED: complain(name + ": finished an interrupted rotation"); break;
    case Repair::RESTORE_PUT_BACK: complain(name + ": put back an interrupted restore"); break;
    case Repair::RESTORE_FINISHED:
    case Repair::REWRITE_FINISHED: complain(name + ": finished an interrupted restore"); break;
    case Repair::EVERY_VERSION_KEPT:
        complain(name + ": changed after an interrupted restore: every version kept as a generation");
        break;
    case Repair::REWRITE_UNFINISHED:
        complain(name + ": changed after an interrupted restore of generation " + std::to_string(repair.restored) +
                 " in place: every version kept; --restore " + std::to_string(repair.restored) +
                 " --in-place finishes it, --end-restore ends it");
        break;
    case Repair::FOREIGN: complain(name + ": " + shown_name(repair.left)); break;
    case Repair::COPY_REMOVED: complain(name + ": removed an unfinished copy of an interrupted run"); break;
    case Repair::CANNOT:
        complain(name + ": " + shown_name(repair.left) +
                 ", left by an interrupted run, cannot be put right for sure: nothing changed");
        break;
    case Repair::RENAME_FAILED:
        complain(name + ": what an interrupted run left cannot be put right: " + reason_for(error_number));
        break;
    case Repair::ERASE_FAILED:
        complain(name + ": what an interrupted run left is put right but for " + shown_name(repair.left) +
                 ", which cannot be erased: " + reason_for(error_number));
        break;
    }
}

// Says why the restore of the file did not come about, and what is kept.
void complain_of_restore(Restoring restored, int number, const std::string& file, const RestoreResult& result) {
    const std::string& told = result.told;
    std::string name = shown_name(file);
    std::string reason = reason_for(error_number);
    const std::string unchanged = "; nothing was changed";
    switch (restored) {
    case Restoring::RESTORED:
        break;
    case Restoring::RESTORED_UNFLUSHED:
        complain(name + ": generation " + std::to_string(number) +
                 " restored, but the names that make it last could not be flushed to disk: " + reason);
        break;
    case Restoring::RESTORED_NOT_ERASED:
        complain(name + ": generation " + std::to_string(number) + " restored, but " + shown_name(result.left) +
                 " cannot be erased: " + reason + "; the next keepgen run on the file erases it");
        break;
    case Restoring::ALREADY:
        break;
    case Restoring::OTHER_PENDING:
        complain(shown_name(told) + ": finish it with --restore N --in-place, or end it with --end-restore, first");
        break;
    case Restoring::REFUSED:
    case Restoring::OTHER_OWNER:
        complain(shown_name(told) + ": not restored");
        break;
    case Restoring::NO_GENERATION:
        complain(name + " has no generation " + std::to_string(number) + " that can be read");
        break;
    case Restoring::FILE_UNOPENABLE:
        complain(name + " " + reason);
        break;
    case Restoring::NOT_PREPARED:
        complain("generation " + std::to_string(number) + " cannot be copied beside " + name + ": " + reason +
                 unchanged);
        break;
    case Restoring::NOT_COUNTED:
        complain("the generations of " + name + " cannot be counted: " + reason);
        break;
    case Restoring::NOT_COMPARED:
        complain(name + " cannot be compared with its generations: " + reason);
        break;
    case Restoring::NOT_BACKED_UP:
        complain("the current content of " + name + " cannot be backed up: " + reason + unchanged);
        break;
    case Restoring::NOT_REPLACED:
        complain(name + " cannot be replaced: " + reason + unchanged);
        break;
    case Restoring::TORN:
        complain(name + " could not be rewritten whole: " + reason + "; its content before is its newest generation, "
                 "and what generation " + std::to_string(number) + " held is kept in " + shown_name(result.left) +
                 ", from which the next keepgen run on the file, or the same restore, finishes it");
        break;
    case Restoring::APPEARED:
        complain(name + " was gone, and was made by something else while generation " + std::to_string(number) +
                 " was copied" + unchanged);
        break;
    case Restoring::NOT_PUT_BACK:
        complain(name + " cannot be replaced: " + reason +
                 "; its content before is kept as its newest generation, and the next keepgen run on it or the "
                 "same restore puts the set back");
        break;
    }
}

}  // namespace

void complain(const std::string& text) { (void)std::fprintf(stderr, "keepgen-history: %s\n", text.c_str()); }

std::string reason_for(int number) {
    const char* text = nullptr;
    if (history_catalogue_text(number, &text) == TextLookup::FOUND) return text;
    // keepgen's own report text for the others, the errno put in where it
    // has a place for it.
    if (catalogue_text(number, &text) != TextLookup::FOUND) return fixed_reason_for(number);
    std::string reason = text;
    std::size_t at = reason.find("%d");
    if (at != std::string::npos) reason.replace(at, 2, std::to_string(system_return_code));
    return reason;
}

int parse_generation_number(const std::string& text) {
    // "Ba", "B10": the end of the generation's name, its number in hexadecimal.
    bool named = text.size() >= 2 && text.size() <= 3 && (text[0] == 'B' || text[0] == 'b');
    std::string digits = named ? text.substr(1) : text;
    const char* allowed = named ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of(allowed) != std::string::npos) return 0;
    int number = static_cast<int>(std::strtol(digits.c_str(), nullptr, named ? 16 : 10));
    return number >= 1 && number <= MAX_GENERATION ? number : 0;
}

namespace {

// What show, diff and restore need of a generation: the folder locked as
// `mode` asks, the set discovered, and generation `number` open and checked
// by the rule of trust.h; false with the reason said.
bool open_checked_generation(Subject& subject, int number, LockMode mode, Opened* generation, Discovery* discovery) {
    std::string told;
    if (names_a_generation(subject, &told)) {
        complain(told + ": name that file");
        return false;
    }
    StoreProgress quiet;
    std::string ours = subject.file.look.owner;
    LockResult locked = lock_generation_folder(subject.folder, mode, [&] { return ours; }, quiet);
    std::string name = shown_name(subject.file.specification);
    if (locked.outcome == Locking::HELD_BY_ANOTHER) {
        complain(name + ": the lock of its folder is held by process " + std::to_string(locked.process) + " of " +
                 owner_shown(locked.owner));
        return false;
    }
    *discovery = discover_generations(subject.folder, subject.file, subject.set);
    switch (discovery->outcome) {
    case Discovered::NONE:
    case Discovered::NEWEST:
        break;
    case Discovered::UNREADABLE:
        complain("the generations of " + name + " cannot be counted: " + reason_for(error_number));
        return false;
    case Discovered::UNOPENABLE:
    case Discovered::FOREIGN:
    case Discovered::NOT_THE_FILES:
    case Discovered::LOCKED_BY_OTHER:
        complain(shown_name(discovery->told));
        if (discovery->newest.handle >= 0) close_file(discovery->newest.handle);
        discovery->newest.handle = -1;
        return false;
    }
    int folder = subject.folder.state().handle;
    std::string shown = subject.set.shown(number);
    Look look;
    if (look_at(folder, subject.set.generation(number), &look) != 0) {
        bool gone = subject.file.look.kind == EntryKind::MISSING;
        complain(name + (gone ? " does not exist, and has" : " has") + " no generation " + std::to_string(number));
        return false;
    }
    if (look.kind != EntryKind::REGULAR_FILE) {
        complain(name + " has no generation " + std::to_string(number) + ": " + shown_name(shown) +
                 " is not a regular file");
        return false;
    }
    *generation = open_at(folder, subject.set.generation(number), Opening::GENERATION, &look);
    if (generation->handle < 0) {
        complain(shown_name(shown) + " " + reason_for(error_number));
        return false;
    }
    generation->look.size_real = true;
    std::string owner = subject.set.owner.empty() ? generation->look.owner : subject.set.owner;
    Trust trust = trust_of_generation(generation->look, owner);
    std::string why = trust != Trust::TRUSTED ? what_stands(shown, generation->look, trust) + ": not " + name + "'s"
                                              : not_the_files(subject, number, generation->handle);
    if (!why.empty()) {
        complain(shown_name(why));
        close_file(generation->handle);
        generation->handle = -1;
        return false;
    }
    return true;
}

// Closes what open_checked_generation opened.
void close_checked(Opened& generation, Discovery& discovery) {
    if (generation.handle >= 0) close_file(generation.handle);
    if (discovery.newest.handle >= 0) close_file(discovery.newest.handle);
    generation.handle = -1;
    discovery.newest.handle = -1;
}

// Whether the subject's file may take a restore of generation `number`: a
// file that is there, or one that is gone, which is made again (never in
// place); not what leads nowhere or is no file. Told where not.
bool restorable(const Subject& subject, int number, bool in_place) {
    std::string shown = shown_name(subject.file.specification);
    switch (subject.found.outcome) {
    case Finding::FOUND: return true;
    case Finding::MISSING:
        if (subject.file.through_link) {
            complain(shown + " leads nowhere");
            return false;
        }
        if (in_place) {
            complain(shown + " does not exist: --in-place rewrites a file that is there; without it, generation " +
                     std::to_string(number) + " makes the file again");
            return false;
        }
        return true;
    case Finding::NOT_REGULAR: complain(shown + " is not a regular file"); return false;
    case Finding::LINK_REFUSED:
    case Finding::UNREADABLE: complain(shown + " " + reason_for(error_number)); return false;
    }
    return false;
}

// Says what the restore came to, with the file written where it is not the
// name given: its exit status.
int told_restore(const Subject& subject, int number, const RestoreResult& result) {
    const std::string& name = subject.file.specification;
    std::string shown = shown_name(name);
    Restoring restored = result.outcome;
    complain_of_restore(restored, number, name, result);
    if (restored == Restoring::ALREADY) std::printf("%s\n", shown_name(result.told).c_str());
    if (result.unrecorded) {
        complain(shown + ": what the restore put in the file could not be recorded, so the same restore run "
                 "again would restore generation " + std::to_string(number) + " as it is numbered then");
    }
    if (restored == Restoring::RESTORED || restored == Restoring::RESTORED_UNFLUSHED ||
        restored == Restoring::RESTORED_NOT_ERASED) {
        if (subject.file.through_link) {
            std::printf("%s: generation %d restored into %s\n", shown.c_str(), number,
                        shown_name(subject.file.reached).c_str());
        } else {
            std::printf("%s: generation %d restored\n", shown.c_str(), number);
        }
    }
    if (int signal_number = pending_interrupt(); signal_number != 0) {
        complain("stopped by signal " + std::to_string(signal_number));
        return EXIT_SIGNAL_BASE + signal_number;
    }
    return restored == Restoring::RESTORED || restored == Restoring::ALREADY ? HISTORY_DONE : HISTORY_ERROR;
}

}  // namespace

int restore_file(int number, int limit, bool in_place, bool force, const std::string& name) {
    Subject subject;
    if (!open_subject(name, &subject)) return HISTORY_ERROR;
    std::string shown = shown_name(name);
    std::string told;
    if (names_a_generation(subject, &told)) {
        complain(told + ": name that file");
        return HISTORY_ERROR;
    }
    if (!restorable(subject, number, in_place)) return HISTORY_ERROR;
    bool missing = subject.found.outcome == Finding::MISSING;
    // What an interrupted run left is put right first, under the lock that
    // the restore then keeps, so that the checks see the set as it is.
    StoreProgress quiet;
    std::string ours = subject.file.look.owner;
    LockResult locked = lock_generation_folder(subject.folder, LockMode::EXCLUSIVE, [&] { return ours; }, quiet);
    if (locked.outcome == Locking::INTERRUPTED) {
        complain("stopped by signal " + std::to_string(pending_interrupt()) + " before anything was changed");
        return EXIT_SIGNAL_BASE + pending_interrupt();
    }
    if (locked.outcome == Locking::HELD_BY_ANOTHER) {
        complain(shown + ": the lock of its folder is held by process " + std::to_string(locked.process) + " of " +
                 owner_shown(locked.owner));
        return HISTORY_ERROR;
    }
    RepairResult repaired = repair_interrupted_work(subject.folder, subject.file, subject.set, quiet);
    // The restore that finishes an unfinished one is what its line asks for.
    bool finishing = repaired.outcome == Repair::REWRITE_UNFINISHED && repaired.restored == number && in_place;
    if (!finishing) tell_repair(repaired, shown);
    if (repaired.outcome == Repair::CANNOT || repaired.outcome == Repair::RENAME_FAILED ||
        repaired.outcome == Repair::ERASE_FAILED || repaired.outcome == Repair::FOREIGN) {
        return HISTORY_ERROR;
    }
    if ((repaired.outcome == Repair::RESTORE_FINISHED || repaired.outcome == Repair::REWRITE_FINISHED) &&
        repaired.restored == number) {
        std::printf("%s: generation %d restored\n", shown.c_str(), number);
        return HISTORY_DONE;
    }
    std::string pending = repaired.outcome == Repair::REWRITE_UNFINISHED ? own_name_of(repaired.left) : "";
    Opened generation;
    Discovery discovery;
    if (!open_checked_generation(subject, number, LockMode::EXCLUSIVE, &generation, &discovery)) {
        close_checked(generation, discovery);
        return HISTORY_ERROR;
    }
    std::vector<std::string> others = sharing_without_owner(subject, generation.handle);
    int recorded = discovery.newest.handle >= 0 ? recorded_limit(discovery.newest.handle) : 0;
    close_checked(generation, discovery);
    if (!others.empty() && !force) {
        complain(shown + " shares its generations with " + sharing_told(others) + ", and generation " +
                 std::to_string(number) + " records no file: it may be a copy of another; --force restores it all the same");
        return HISTORY_ERROR;
    }
    if (limit == 0) limit = recorded;
    // A file that is gone has no content to keep, so no limit is needed.
    if (limit == 0 && !missing) {
        complain("--restore needs --limit L (1 to 255), the limit you give keepgen: " + shown +
                 "'s newest generation records none");
        return HISTORY_ERROR;
    }
    if (subject.file.look.links > 1 && !in_place) {
        complain(shown + " has " + std::to_string(subject.file.look.links) + " names (hard links): restore it with --in-place");
        return HISTORY_ERROR;
    }
    RestoreResult result = restore_generation(subject.folder, subject.file, subject.set, number, limit, in_place, pending,
                                              repaired.restored, quiet);
    return told_restore(subject, number, result);
}

int end_restore(const std::string& name) {
    Subject subject;
    if (!open_subject(name, &subject)) return HISTORY_ERROR;
    StoreProgress quiet;
    std::string ours = subject.file.look.owner;
    lock_generation_folder(subject.folder, LockMode::EXCLUSIVE, [&] { return ours; }, quiet);
    RepairResult repaired = repair_interrupted_work(subject.folder, subject.file, subject.set, quiet);
    std::string shown = shown_name(name);
    if (repaired.outcome != Repair::REWRITE_UNFINISHED) {
        tell_repair(repaired, shown);
        complain(shown + " has no interrupted restore in place to end");
        return HISTORY_ERROR;
    }
    if (end_unfinished_restore(subject.folder, own_name_of(repaired.left)) != 0) {
        complain(shown_name(repaired.left) + " cannot be erased: " + reason_for(error_number));
        return HISTORY_ERROR;
    }
    std::printf("%s: the interrupted restore of generation %d is ended; the file keeps its content, and what "
                "generation %d held is gone from its history\n",
                shown.c_str(), repaired.restored, repaired.restored);
    return HISTORY_DONE;
}

int show_generation(int number, const std::string& name) {
    Subject subject;
    if (!open_subject(name, &subject)) return HISTORY_ERROR;
    Opened generation;
    Discovery discovery;
    if (!open_checked_generation(subject, number, LockMode::SHARED, &generation, &discovery)) {
        close_checked(generation, discovery);
        return HISTORY_ERROR;
    }
    std::vector<std::string> others = sharing_without_owner(subject, generation.handle);
    if (!others.empty()) {
        complain("the set of " + shown_name(name) + " is shared with " + sharing_told(others) + ": generation " +
                 std::to_string(number) + " records no file and may be a copy of another");
    }
    std::string block(COPY_BUFFER_SIZE, '\0');
    long got;
    bool written = true;
    while ((got = read_full_block(generation.handle, &block[0], COPY_BUFFER_SIZE)) > 0 && written) {
        written = std::fwrite(block.data(), 1, static_cast<std::size_t>(got), stdout) == static_cast<std::size_t>(got);
        if (got < static_cast<long>(COPY_BUFFER_SIZE)) break;
    }
    close_checked(generation, discovery);
    if (got < 0) {
        complain("reading " + shown_name(subject.set.shown(number)) + " failed");
        return HISTORY_ERROR;
    }
    return written && std::fflush(stdout) == 0 ? HISTORY_DONE : HISTORY_ERROR;
}

int diff_generations(int number, int other, const std::string& name) {
    Subject subject;
    if (!open_subject(name, &subject)) return HISTORY_ERROR;
    Opened first, second;
    Discovery discovery, second_discovery;
    bool ready = open_checked_generation(subject, number, LockMode::SHARED, &first, &discovery);
    if (ready && other != 0) {
        ready = open_checked_generation(subject, other, LockMode::SHARED, &second, &second_discovery);
    } else if (ready) {
        second = open_file(subject.folder, subject.file);
        if (second.handle < 0) complain(shown_name(name) + " " + reason_for(error_number));
        ready = second.handle >= 0;
    }
    // A label says where a generation may be another file's; it is shown
    // as the history tool's own lines show a name.
    auto label = [&](int generation, int handle) {
        std::vector<std::string> others = sharing_without_owner(subject, handle);
        return shown_name(subject.set.shown(generation)) + " (generation " + std::to_string(generation) +
               (others.empty() ? "" : ", of a set shared with " + sharing_told(others)) + ")";
    };
    int status = HISTORY_ERROR;
    if (ready) {
        std::string first_label = label(number, first.handle);
        std::string second_label = other != 0 ? label(other, second.handle) : shown_name(name) + " (the file)";
        (void)std::fflush(stdout);
        // diff reads the very files that were opened and checked.
        std::string trouble;
        status = compare_with_diff(first.handle, first_label, second.handle, second_label, &trouble);
        if (status < 0) complain(trouble);
        if (status < 0) status = HISTORY_ERROR;
    }
    close_checked(first, discovery);
    close_checked(second, second_discovery);
    return status;
}
