#include "generations/copy.h"
#include "generations/generations.h"
#include "generations/markers.h"
#include "generations/rotation.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/history_services.h"
#include "platform/interrupts.h"
#include "platform/new_files.h"
#include "platform/ownership.h"
#include "platform/temporary_names.h"

namespace {

// (a) Generation n's content in a new, unnamed file beside the target, with
// the target's owner, group, permission bits and access list, flushed: its
// handle, or -1.
int prepare_restored_file(const char* target, int generation, char* block) {
    int old_file = open_for_reading(target);
    if (old_file < 0) return -1;
    int bits = permission_bits(old_file);
    int made = create_new_file(target, 0600);
    // The bits first: taking the owner's group may take group bits away
    // again where the group cannot be the file's.
    bool done = made >= 0 && bits >= 0 && set_permission_bits(made, static_cast<unsigned>(bits)) == 0 &&
                give_ownership_of(made, old_file) == 0 && copy_access_acl(made, old_file) == 0 &&
                copy_contents(generation, made, block, OnInterrupt::GO_ON) == Copied::WHOLE && flush_file(made) == 0;
    close_keeping_error(old_file);
    if (done) return made;
    if (made >= 0) discard_new_file(made);
    return -1;
}

// (b) The file's current content kept as its newest generation, as keepgen
// keeps it, under a marker (its name in `marker`) that carries the restore:
// nothing, and no marker, when the newest generation holds it already.
Restoring back_up_current(const char* file_specification, int number, int limit, unsigned long long placed,
                          StoreProgress& progress, std::string* marker) {
    int latest = 0;
    if (count_generations(file_specification, &latest) != 0) return Restoring::NOT_COUNTED;
    if (latest >= 1) {
        Comparison found = compare_with_generation(file_specification, latest);
        if (found == Comparison::SAME) return Restoring::RESTORED;
        if (found != Comparison::CHANGED) return Restoring::NOT_COMPARED;
    }
    bool at_limit = false;
    int added = number_for_new_generation(file_specification, latest, limit, &at_limit);
    Writing written = write_generation_for_restore(file_specification, added, at_limit, limit, progress, number, placed,
                                                   marker);
    // A backup whose owner could not be recorded is a backup still.
    return written == Writing::WRITTEN || written == Writing::WRITTEN_UNRECORDED ? Restoring::RESTORED
                                                                                : Restoring::NOT_BACKED_UP;
}

// How putting the restored content in place ended.
enum class Placing { PLACED, UNTOUCHED, TORN };

// (c) The prepared file takes the target's place in one step, or, in place,
// the target is rewritten with its content, flushed and read back. A
// rewrite that fails once it has begun leaves the target TORN.
Placing put_in_place(const char* target, int prepared, bool in_place, char* block) {
    if (!in_place) return replace_with_new_file(prepared) == 0 ? Placing::PLACED : Placing::UNTOUCHED;
    int file = open_for_rewriting(target);
    if (file < 0) return Placing::UNTOUCHED;
    if (rewind_file(prepared) != 0) {
        close_keeping_error(file);
        return Placing::UNTOUCHED;
    }
    bool done = set_file_size(file, 0) == 0 &&
                copy_contents(prepared, file, block, OnInterrupt::GO_ON) == Copied::WHOLE && flush_file(file) == 0 &&
                same_content(file, prepared, block);
    close_keeping_error(file);
    return done ? Placing::PLACED : Placing::TORN;
}

// A rewrite in place that failed half-way: the file holds neither version
// for sure, so the backup stays, and the old generation 1 comes back with
// the others one number up, so that every version is a generation.
Restoring keep_every_version(const char* file_specification, const std::string& marker) {
    int kept_number = error_number;
    int kept_code = system_return_code;
    Marker facts;
    bool kept = true;
    if (!marker.empty() && marker_from_tag(temporary_tag_of(marker), &facts)) {
        kept = facts.kind == 'r' ? put_back_rotation(file_specification, facts.count + 1, marker) == 0
                                 : erase_file(marker.c_str()) == 0;
    }
    flush_changed_folders();
    error_number = kept_number;
    system_return_code = kept_code;
    return kept ? Restoring::TORN : Restoring::NOT_PUT_BACK;
}

// The restore once the folder is locked, what was left put right, and
// generation n open on `generation`.
Restoring restore_from(const char* file_specification, const char* target, int generation, int number, int limit,
                       bool in_place, StoreProgress& progress) {
    int probe = open_for_reading(file_specification);
    if (probe < 0) return Restoring::FILE_UNOPENABLE;
    close_file(probe);
    Block block = new_block();
    if (!block) {
        note_out_of_memory();
        return Restoring::NOT_PREPARED;
    }
    int prepared = prepare_restored_file(target, generation, block.get());
    if (prepared < 0) return Restoring::NOT_PREPARED;
    std::string marker;
    Restoring kept = back_up_current(file_specification, number, limit, in_place ? 0 : file_number_of(prepared),
                                     progress, &marker);
    // The backup's names are on the disk before the file changes.
    if (kept == Restoring::RESTORED && flush_changed_folders() != 0) kept = Restoring::NOT_BACKED_UP;
    Placing placed = kept == Restoring::RESTORED ? put_in_place(target, prepared, in_place, block.get()) : Placing::UNTOUCHED;
    if (placed != Placing::PLACED) {
        discard_new_file(prepared);
        if (placed == Placing::TORN) return keep_every_version(file_specification, marker);
        int kept_number = error_number;
        int kept_code = system_return_code;
        bool taken_back = marker.empty() || take_back_restore_backup(file_specification, marker) == 0;
        flush_changed_folders();
        error_number = kept_number;
        system_return_code = kept_code;
        if (!taken_back) return Restoring::NOT_PUT_BACK;
        return kept == Restoring::RESTORED ? Restoring::NOT_REPLACED : kept;
    }
    close_file(prepared);
    // The file's new content lasts before the marker that could take it back goes.
    bool lasting = flush_changed_folders() == 0;
    if (!marker.empty()) lasting = erase_file(marker.c_str()) == 0 && flush_changed_folders() == 0 && lasting;
    return lasting ? Restoring::RESTORED : Restoring::RESTORED_UNFLUSHED;
}

RestoreResult result_of(Restoring outcome, const RepairResult& repair) {
    RestoreResult result;
    result.outcome = outcome;
    result.repair = repair;
    return result;
}

}  // namespace

RestoreResult restore_generation(const char* file_specification, const char* target, int number, int limit,
                                 bool in_place, StoreProgress& progress) {
    int folder = lock_generation_folder(file_specification, LockMode::EXCLUSIVE, progress);
    if (pending_interrupt() != 0) {
        unlock_generation_folder(folder);
        return result_of(Restoring::INTERRUPTED, RepairResult());
    }
    RepairResult repaired = repair_interrupted_work(file_specification);
    Restoring restored = Restoring::RESTORED;
    int generation = -1;
    if (repaired.outcome == Repair::CANNOT || repaired.outcome == Repair::RENAME_FAILED ||
        repaired.outcome == Repair::NOT_FLUSHED) {
        restored = Restoring::NOT_REPAIRED;
    } else if (repaired.outcome != Repair::RESTORE_FINISHED || repaired.restored != number) {
        // Generation n as the listing showed it: opened before the backup
        // can renumber the set.
        generation = open_generation(generation_file_name(file_specification, number).c_str());
        restored = generation < 0 ? Restoring::NO_GENERATION
                                  : restore_from(file_specification, target, generation, number, limit, in_place, progress);
    }
    if (generation >= 0) close_keeping_error(generation);
    unlock_generation_folder(folder);
    return result_of(restored, repaired);
}
