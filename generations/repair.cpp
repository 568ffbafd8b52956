// Putting right what an interrupted run left on a set: the states that the
// step tables at the heads of rotation.cpp and restore.cpp name, each met
// by the next run on the file, keepgen's or keepgen-history's, before it
// looks for generations.
//
// The invariant: the repair itself costs no version; what it cannot tell
// for sure it leaves as it is (CANNOT), so that a person can look at it; a
// step of its own that is cut short leaves one of the states below, which
// the next run puts right in the same way; and temporary files that fail the
// rule of trust.h are not the set's and are left alone as if they were not
// there.
//
// | what is left                               | what it is                          | the repair                          |
// |--------------------------------------------|-------------------------------------|-------------------------------------|
// | .NAME.keepgen-n-XXXXXX                     | a copy that never got its name      | erased                              |
// | a rotation marker (rC-iI), one number of   | a rotation stopped between renames  | generations one number up again,    |
// | 1..C free                                  |                                     | the marker back to 1                |
// | a rotation marker, 1..C there, C is I      | a rotation done but for the erasure | the marker erased                   |
// | a restore's marker (gN-pP), the file is P  | a restore done but for its last step| the marker erased                   |
// | a restore's marker, the file holds what    | a restore stopped before its file   | the backup taken back: the set as   |
// | the backup kept                            | changed                             | before the restore                  |
// | a restore's marker, the file holds another | the file changed since              | the backup kept, the rotation put   |
// | content                                    |                                     | back one number up: every version   |
// | a kept copy (wN-bB) beside a marker        | an in-place restore before its file | the kept copy erased first, then as |
// |                                            | changed                             | its marker says                     |
// | a kept copy alone, the file part of it, all| an in-place rewrite stopped, or done| the rewrite finished from the copy, |
// | of it, or the newest generation's content  | but for its last step               | the copy erased                     |
// | a kept copy alone, the file anything else  | the file edited since               | nothing: every version stays, the   |
// |                                            |                                     | file is not backed up (status 5)    |
// |                                            |                                     | until the restore is finished or    |
// |                                            |                                     | ended                               |
// | two markers, a marker or untagged file of  | what cannot be told for sure        | nothing (CANNOT)                    |
// | an earlier keepgen, a state not above      |                                     |                                     |
#include <vector>

#include "generations/copy.h"
#include "generations/folder.h"
#include "generations/generations.h"
#include "generations/owners.h"
#include "generations/markers.h"
#include "generations/rotation.h"
#include "generations/trust.h"
#include "platform/file_services.h"
#include "platform/temporary_names.h"

namespace {

struct RepairWork {
    FolderState& folder;
    const FileAtHand& file;
    GenerationSet& set;
};

EntryKind kind_of_generation(const RepairWork& work, int number) {
    return listed_kind(work.folder, work.set, number);
}

unsigned long long number_of_generation(const RepairWork& work, int number) {
    Look look;
    return look_at(work.folder.handle, work.set.generation(number), &look) == 0 ? look.number : 0;
}

// A rotation stopped between two of its renames: the one number up to
// `count` that is missing, or 0 when the set is in no such state. Every
// other generation up to `count` is a regular file, and none is the new
// one, whose link is the rotation's last step.
int free_number_of_stopped_rotation(const RepairWork& work, const Marker& marker) {
    int missing = 0;
    for (int number = 1; number <= marker.count; ++number) {
        EntryKind kind = kind_of_generation(work, number);
        if (kind == EntryKind::MISSING) {
            if (missing != 0) return 0;
            missing = number;
        } else if (kind != EntryKind::REGULAR_FILE) {
            return 0;
        }
    }
    if (missing == 0) return 0;
    if (missing != marker.count && number_of_generation(work, marker.count) == marker.prepared) return 0;
    return missing;
}

// Every generation up to `count` there, the new one at `count`: the
// rotation (or the addition below the limit) is complete.
bool backup_complete(const RepairWork& work, const Marker& marker) {
    for (int number = marker.kind == 'a' ? marker.count : 1; number <= marker.count; ++number) {
        if (kind_of_generation(work, number) != EntryKind::REGULAR_FILE) return false;
    }
    return number_of_generation(work, marker.count) == marker.prepared;
}

RepairResult outcome(Repair repair, const std::string& left = "") {
    RepairResult result;
    result.outcome = repair;
    result.left = left;
    return result;
}

// Erases a leftover whose work is done: `done`, or ERASE_FAILED.
RepairResult erased(const RepairWork& work, const std::string& name, RepairResult done) {
    if (erase_in_folder(work.folder, name) == 0) return done;
    return outcome(Repair::ERASE_FAILED, work.set.folder_part + name);
}

// Whether the file still holds what generation `number` holds.
bool file_holds_generation(const RepairWork& work, int number) {
    Opened file = open_at(work.file.folder, work.file.name, Opening::FILE);
    if (file.handle < 0) return false;
    Opened generation = open_at(work.folder.handle, work.set.generation(number), Opening::GENERATION);
    bool same = generation.handle >= 0 && compare_with_generation(file, generation) == Comparison::SAME;
    if (generation.handle >= 0) close_file(generation.handle);
    close_file(file.handle);
    return same;
}

// A restore whose backup is complete: finished when the file is the one it
// put in place, put back when the file still holds what the backup kept,
// and otherwise every version kept.
RepairResult repair_restore(const RepairWork& work, const std::string& name, const Marker& marker) {
    Look file;
    bool there = look_at(work.file.folder, work.file.name, &file) == 0;
    if (marker.placed != 0 && there && file.number == marker.placed) {
        RepairResult finished = outcome(Repair::RESTORE_FINISHED);
        finished.restored = marker.restored;
        return erased(work, name, finished);
    }
    if (file_holds_generation(work, marker.count)) {
        int taken_back = take_back_restore_backup(work.folder, work.set, name);
        return outcome(taken_back == 0 ? Repair::RESTORE_PUT_BACK : Repair::RENAME_FAILED);
    }
    RepairResult kept = outcome(Repair::EVERY_VERSION_KEPT);
    kept.restored = marker.restored;
    if (marker.kind == 'a') return erased(work, name, kept);
    // The old generation 1 comes back, the others one number up.
    if (marker.count == MAX_GENERATION || kind_of_generation(work, marker.count + 1) != EntryKind::MISSING) {
        return outcome(Repair::CANNOT, work.set.folder_part + name);
    }
    return put_back_rotation(work.folder, work.set, marker.count + 1, name) == 0 ? kept : outcome(Repair::RENAME_FAILED);
}

RepairResult repair_marker(const RepairWork& work, const std::string& name, const Marker& marker) {
    bool restore = marker.restored != 0;
    if (marker.kind == 'a' && kind_of_generation(work, marker.count) == EntryKind::MISSING) {
        // The restore's backup never got its name.
        return erased(work, name, outcome(Repair::RESTORE_PUT_BACK));
    }
    if (marker.kind == 'r') {
        if (int free = free_number_of_stopped_rotation(work, marker); free != 0) {
            if (put_back_rotation(work.folder, work.set, free, name) != 0) return outcome(Repair::RENAME_FAILED);
            return outcome(restore ? Repair::RESTORE_PUT_BACK : Repair::ROTATION_PUT_BACK);
        }
    }
    if (!backup_complete(work, marker)) return outcome(Repair::CANNOT, work.set.folder_part + name);
    if (restore) return repair_restore(work, name, marker);
    return erased(work, name, outcome(Repair::ROTATION_FINISHED));
}

// The owner the set's temporary files must have (with the program's own
// user): the owner of the newest generation the reading shows, or, with
// none, the file's.
std::string owner_for_leftovers(const RepairWork& work) {
    if (!work.set.owner.empty()) return work.set.owner;
    for (int number = MAX_GENERATION; number >= 1; --number) {
        if (kind_of_generation(work, number) != EntryKind::REGULAR_FILE) continue;
        Look look;
        if (look_at(work.folder.handle, work.set.generation(number), &look) == 0) return look.owner;
    }
    if (!work.file.look.owner.empty()) return work.file.look.owner;
    Look file;
    return look_at(work.file.folder, work.file.name, &file) == 0 ? file.owner : "";
}

// Generations 1 to `count` that the repair of a marker may rename must
// pass the rule: "" when they do, else what fails, told.
std::string foreign_generation(const RepairWork& work, const std::string& owner, int count) {
    for (int number = 1; number <= count && number <= MAX_GENERATION; ++number) {
        Look look;
        if (look_at(work.folder.handle, work.set.generation(number), &look) != 0) continue;
        Trust trust = trust_of_generation(look, owner);
        if (trust != Trust::TRUSTED) return refusal(work.set.shown(number), look, trust, work.file.specification);
    }
    return "";
}

// The content of the file against the kept copy of an in-place restore:
// the same, a first part of it (a rewrite cut short), or neither.
enum class AgainstCopy { SAME, PART, OTHER };

AgainstCopy file_against(const RepairWork& work, const Opened& kept, char* block, char* other) {
    Opened file = open_at(work.file.folder, work.file.name, Opening::FILE);
    if (file.handle < 0) return AgainstCopy::OTHER;
    AgainstCopy found = AgainstCopy::OTHER;
    if (file.look.size <= kept.look.size && same_content(file.handle, kept.handle, file.look.size, block, other)) {
        found = file.look.size == kept.look.size ? AgainstCopy::SAME : AgainstCopy::PART;
    }
    close_file(file.handle);
    return found;
}

// An in-place restore whose marker is gone: the file's content is kept
// (the copy, a part of it, or the newest generation's), so the rewrite is
// finished from the copy; or it holds something else, an edit after the
// crash, and everything stays as it is.
RepairResult repair_kept_copy(const RepairWork& work, const std::string& name, const KeptCopy& copy) {
    RepairResult unfinished = outcome(Repair::REWRITE_UNFINISHED, work.set.folder_part + name);
    unfinished.restored = copy.restored;
    Opened kept = open_at(work.folder.handle, name, Opening::GENERATION);
    Block block = new_block();
    Block other = new_block();
    if (kept.handle < 0 || !block || !other) {
        if (kept.handle >= 0) close_file(kept.handle);
        return unfinished;
    }
    kept.look.size_real = true;
    AgainstCopy found = file_against(work, kept, block.get(), other.get());
    int latest = latest_in_reading(work.folder, work.set);
    bool kept_as_newest = found == AgainstCopy::OTHER && latest >= 1 && file_holds_generation(work, latest);
    RepairResult finished = outcome(Repair::REWRITE_FINISHED);
    finished.restored = copy.restored;
    if (found == AgainstCopy::OTHER && !kept_as_newest) {
        close_file(kept.handle);
        return unfinished;
    }
    if (found != AgainstCopy::SAME) {
        Opened file = open_at(work.file.folder, work.file.name, Opening::REWRITING);
        Block again = new_block();
        bool rewritten = file.handle >= 0 && again && rewind_file(kept.handle) == 0 && set_file_size(file.handle, 0) == 0 &&
                         copy_contents(kept.handle, kept.look, file.handle, block.get(), OnInterrupt::GO_ON) ==
                             Copied::WHOLE &&
                         flush_file(file.handle) == 0 &&
                         same_content(file.handle, kept.handle, kept.look.size, block.get(), again.get());
        if (file.handle >= 0) close_keeping_error(file.handle);
        if (!rewritten) {
            close_file(kept.handle);
            return unfinished;
        }
    }
    // What the restore put in the file, for the same restore run again.
    RestoreNote note;
    note.restored = copy.restored;
    if (latest >= 1 && content_hash(kept.handle, block.get(), &note.size, &note.hash)) {
        Opened newest = open_at(work.folder.handle, work.set.generation(latest), Opening::GENERATION);
        if (newest.handle >= 0) {
            record_restore(newest.handle, note);
            close_file(newest.handle);
        }
    }
    close_file(kept.handle);
    return erased(work, name, finished);
}

}  // namespace

RepairResult repair_interrupted_work(GenerationFolder& held, const FileAtHand& file, GenerationSet& set,
                                     StoreProgress& progress) {
    FolderState& folder = held.state();
    std::vector<std::string> temporaries;
    if (!temporaries_of(folder, set, file.own_name, &temporaries) || temporaries.empty()) return outcome(Repair::NOTHING);
    RepairWork work{folder, file, set};
    std::string owner = owner_for_leftovers(work);
    std::vector<std::string> markers;
    std::vector<std::string> copies;
    std::vector<std::string> kept_copies;
    Marker marker;
    KeptCopy kept;
    for (const std::string& name : temporaries) {
        Look look;
        if (look_at(folder.handle, name, &look) != 0) continue;
        Trust trust = trust_of_leftover(look, owner);
        if (trust != Trust::TRUSTED) {
            progress.leaving_alone(set.folder_part + name, what_stands("it", look, trust));
            continue;
        }
        TemporaryName read;
        read_temporary_name(name, &read);
        if (read.tag == NEW_FILE_TAG) {
            copies.push_back(name);
        } else if (marker_from_tag(read.tag, &marker)) {
            markers.push_back(name);
        } else if (kept_copy_from_tag(read.tag, &kept)) {
            kept_copies.push_back(name);
        } else {
            // Of an earlier keepgen, or of none: it may hold the only copy of a version.
            return outcome(Repair::CANNOT, set.folder_part + name);
        }
    }
    if (markers.size() > 1) return outcome(Repair::CANNOT, set.folder_part + markers[1]);
    if (kept_copies.size() > 1) return outcome(Repair::CANNOT, set.folder_part + kept_copies[1]);
    RepairResult repaired;
    if (!markers.empty()) {
        TemporaryName read;
        read_temporary_name(markers[0], &read);
        marker_from_tag(read.tag, &marker);
        std::string foreign = foreign_generation(work, owner, marker.count + 1);
        if (!foreign.empty()) return outcome(Repair::FOREIGN, foreign);
        // A kept copy beside the marker: the restore had not changed the
        // file, and what it restores is still a generation, or the marker
        // itself. It goes first: left alone after the set was put back, it
        // would pass for a rewrite begun, and the file's content, no longer
        // a generation, would be kept by no run.
        if (!kept_copies.empty() && erase_in_folder(folder, kept_copies[0]) != 0) {
            return outcome(Repair::ERASE_FAILED, set.folder_part + kept_copies[0]);
        }
        repaired = repair_marker(work, markers[0], marker);
        if (repaired.outcome == Repair::CANNOT || repaired.outcome == Repair::RENAME_FAILED ||
            repaired.outcome == Repair::ERASE_FAILED) {
            return repaired;
        }
    } else if (!kept_copies.empty()) {
        TemporaryName read;
        read_temporary_name(kept_copies[0], &read);
        kept_copy_from_tag(read.tag, &kept);
        std::string foreign = foreign_generation(work, owner, latest_in_reading(folder, set));
        if (!foreign.empty()) return outcome(Repair::FOREIGN, foreign);
        repaired = repair_kept_copy(work, kept_copies[0], kept);
        if (repaired.outcome != Repair::REWRITE_FINISHED) return repaired;
    }
    // A copy that never got its name is a copy of what the file or a
    // generation still holds.
    for (const std::string& copy : copies) {
        if (erase_in_folder(folder, copy) != 0) return outcome(Repair::ERASE_FAILED, set.folder_part + copy);
        if (repaired.outcome == Repair::NOTHING) repaired.outcome = Repair::COPY_REMOVED;
    }
    return repaired;
}
