#include "generations/restore.h"

#include "generations/copy.h"
#include "generations/folder.h"
#include "generations/markers.h"
#include "generations/rotation.h"
#include "generations/trust.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/new_files.h"
#include "platform/ownership.h"
#include "platform/temporary_names.h"

namespace {

// What the restore works with once the folder is locked and what was left
// put right.
struct RestoreWork {
    GenerationFolder& held;
    FolderState& folder;
    FileAtHand& file;
    GenerationSet& set;
};

RestoreResult result_of(Restoring outcome, const RepairResult& repair = RepairResult(), const std::string& told = "") {
    RestoreResult result;
    result.outcome = outcome;
    result.repair = repair;
    result.told = told;
    return result;
}

// Flushes the folder of the generations and, where the file lies in
// another, the file's: 0, or -1.
int flush_both(const RestoreWork& work) {
    int flushed = flush_folder(work.folder.handle);
    if (work.file.folder != work.folder.handle && flush_folder(work.file.folder) != 0) flushed = -1;
    if (flushed == 0) work.folder.flush_due = false;
    return flushed;
}

// (a) Generation n's content in a new, unnamed file beside the target, with
// the target's owner, group, permission bits and access list, flushed.
bool prepare_restored_file(const RestoreWork& work, const Opened& generation, char* block, NewFile* made) {
    Opened old_file = open_file(work.held, work.file);
    if (old_file.handle < 0) return false;
    bool done = create_new_file_at(work.file.folder, work.file.name, 0600, made, work.file.name) == 0 &&
                // The bits first: taking the owner's group may take group
                // bits away again where the group cannot be the file's.
                set_permission_bits(made->handle, old_file.look.permissions) == 0 &&
                give_ownership_of(made->handle, old_file.handle) == 0 &&
                copy_access_acl(made->handle, old_file.handle) == 0 &&
                copy_contents(generation.handle, generation.look, made->handle, block, OnInterrupt::GO_ON) ==
                    Copied::WHOLE &&
                flush_file(made->handle) == 0;
    close_keeping_error(old_file.handle);
    if (done) return true;
    if (made->handle >= 0) discard_new_file(*made);
    return false;
}

// (b) The file's current content kept as its newest generation, as keepgen
// keeps it, under a marker (its name in `marker`) that carries the restore:
// nothing, and no marker, when the newest generation holds it already.
Restoring back_up_current(const RestoreWork& work, const Discovery& discovery, int number, int limit,
                          unsigned long long placed, StoreProgress& progress, std::string* marker) {
    int latest = discovery.latest;
    if (latest >= 1) {
        Opened file = open_file(work.held, work.file);
        if (file.handle < 0) return Restoring::NOT_COMPARED;
        Comparison found = compare_with_generation(file, discovery.newest);
        close_file(file.handle);
        if (found == Comparison::SAME) return Restoring::RESTORED;
        if (found != Comparison::CHANGED) return Restoring::NOT_COMPARED;
    }
    bool at_limit = false;
    int added = number_for_new_generation(work.held, work.set, latest, limit, &at_limit);
    WriteResult written = write_generation_for_restore(work.held, work.file, work.set, added, at_limit, limit, progress,
                                                       number, placed, marker);
    // A backup whose owner could not be recorded is a backup still.
    return written.outcome == Writing::WRITTEN || written.outcome == Writing::WRITTEN_UNRECORDED
               ? Restoring::RESTORED
               : Restoring::NOT_BACKED_UP;
}

// How putting the restored content in place ended.
enum class Placing { PLACED, UNTOUCHED, TORN };

// (c) The prepared file takes the target's place in one step, or, in place,
// the target is rewritten with its content, flushed and read back. A
// rewrite that fails once it has begun leaves the target TORN.
Placing put_in_place(const RestoreWork& work, NewFile& prepared, bool in_place, char* block) {
    if (!in_place) return replace_with_new_file(prepared) == 0 ? Placing::PLACED : Placing::UNTOUCHED;
    Opened file = open_at(work.file.folder, work.file.name, Opening::REWRITING, &work.file.look);
    if (file.handle < 0) return Placing::UNTOUCHED;
    Look content;
    if (rewind_file(prepared.handle) != 0 || look_at_handle(prepared.handle, &content) != 0) {
        close_keeping_error(file.handle);
        return Placing::UNTOUCHED;
    }
    Block other = new_block();
    bool done = other && set_file_size(file.handle, 0) == 0 &&
                copy_contents(prepared.handle, content, file.handle, block, OnInterrupt::GO_ON) == Copied::WHOLE &&
                flush_file(file.handle) == 0 && same_content(file.handle, prepared.handle, content.size, block, other.get());
    close_keeping_error(file.handle);
    return done ? Placing::PLACED : Placing::TORN;
}

// A rewrite in place that failed half-way: the file holds neither version
// for sure, so the backup stays, and the old generation 1 comes back with
// the others one number up, so that every version is a generation.
Restoring keep_every_version(const RestoreWork& work, const std::string& marker) {
    KeptError kept;
    Marker facts;
    TemporaryName read;
    bool put_back = true;
    if (!marker.empty() && read_temporary_name(marker, &read) && marker_from_tag(read.tag, &facts)) {
        put_back = facts.kind == 'r' ? put_back_rotation(work.folder, work.set, facts.count + 1, marker) == 0
                                     : erase_in_folder(work.folder, marker) == 0;
    }
    flush_both(work);
    kept.restore();
    return put_back ? Restoring::TORN : Restoring::NOT_PUT_BACK;
}

// The restore once the folder is locked, what was left put right, the set
// discovered and generation n open.
Restoring restore_from(const RestoreWork& work, const Discovery& discovery, const Opened& generation, int number,
                       int limit, bool in_place, StoreProgress& progress) {
    Opened probe = open_file(work.held, work.file);
    if (probe.handle < 0) return Restoring::FILE_UNOPENABLE;
    close_file(probe.handle);
    Block block = new_block();
    if (!block) {
        note_out_of_memory();
        return Restoring::NOT_PREPARED;
    }
    NewFile prepared;
    if (!prepare_restored_file(work, generation, block.get(), &prepared)) return Restoring::NOT_PREPARED;
    std::string marker;
    Look made;
    look_at_handle(prepared.handle, &made);
    Restoring kept = back_up_current(work, discovery, number, limit, in_place ? 0 : made.number, progress, &marker);
    // The backup's names are on the disk before the file changes.
    if (kept == Restoring::RESTORED && flush_both(work) != 0) kept = Restoring::NOT_BACKED_UP;
    Placing placed = kept == Restoring::RESTORED ? put_in_place(work, prepared, in_place, block.get()) : Placing::UNTOUCHED;
    if (placed != Placing::PLACED) {
        discard_new_file(prepared);
        if (placed == Placing::TORN) return keep_every_version(work, marker);
        KeptError failure;
        bool taken_back = marker.empty() || take_back_restore_backup(work.folder, work.set, marker) == 0;
        flush_both(work);
        failure.restore();
        if (!taken_back) return Restoring::NOT_PUT_BACK;
        return kept == Restoring::RESTORED ? Restoring::NOT_REPLACED : kept;
    }
    close_file(prepared.handle);
    // The file's new content lasts before the marker that could take it back goes.
    bool lasting = flush_both(work) == 0;
    if (!marker.empty()) lasting = erase_in_folder(work.folder, marker) == 0 && flush_both(work) == 0 && lasting;
    return lasting ? Restoring::RESTORED : Restoring::RESTORED_UNFLUSHED;
}

}  // namespace

RestoreResult restore_generation(GenerationFolder& held, FileAtHand& file, GenerationSet& set, int number, int limit,
                                 bool in_place, StoreProgress& progress) {
    FolderState& folder = held.state();
    RestoreWork work{held, folder, file, set};
    std::string ours = file.look.owner;
    LockResult locked = lock_generation_folder(held, LockMode::EXCLUSIVE, [&] { return ours; }, progress);
    if (locked.outcome == Locking::INTERRUPTED || pending_interrupt() != 0) {
        unlock_generation_folder(held);
        return result_of(Restoring::INTERRUPTED);
    }
    if (locked.outcome == Locking::HELD_BY_ANOTHER) {
        return result_of(Restoring::REFUSED, RepairResult(),
                         "the lock of its folder is held by process " + std::to_string(locked.process) + " of " +
                             owner_shown(locked.owner));
    }
    RepairResult repaired = repair_interrupted_work(held, file, set, progress);
    auto done = [&](RestoreResult result) {
        unlock_generation_folder(held);
        return result;
    };
    if (repaired.outcome == Repair::CANNOT || repaired.outcome == Repair::RENAME_FAILED ||
        repaired.outcome == Repair::ERASE_FAILED) {
        return done(result_of(Restoring::NOT_REPAIRED, repaired));
    }
    if (repaired.outcome == Repair::FOREIGN) return done(result_of(Restoring::REFUSED, repaired, repaired.left));
    if (repaired.outcome == Repair::RESTORE_FINISHED && repaired.restored == number) {
        return done(result_of(Restoring::RESTORED, repaired));
    }
    Discovery discovery = discover_generations(held, file, set);
    switch (discovery.outcome) {
    case Discovered::NEWEST: break;
    case Discovered::NONE: return done(result_of(Restoring::NO_GENERATION, repaired));
    case Discovered::UNREADABLE: return done(result_of(Restoring::NOT_COUNTED, repaired));
    case Discovered::UNOPENABLE: return done(result_of(Restoring::NOT_COUNTED, repaired, discovery.told));
    case Discovered::FOREIGN:
    case Discovered::NOT_THE_FILES:
    case Discovered::LOCKED_BY_OTHER: return done(result_of(Restoring::REFUSED, repaired, discovery.told));
    }
    auto close_newest = [&](RestoreResult result) {
        close_keeping_error(discovery.newest.handle);
        return done(result);
    };
    if (number > discovery.latest) return close_newest(result_of(Restoring::NO_GENERATION, repaired));
    // Generation n as the listing showed it: opened before the backup can
    // renumber the set.
    Opened generation = open_at(folder.handle, set.generation(number), Opening::GENERATION);
    if (generation.handle < 0) return close_newest(result_of(Restoring::NO_GENERATION, repaired));
    generation.look.size_real = folder.sizes_real;
    Trust trust = trust_of_generation(generation.look, set.owner);
    Restoring restored = Restoring::RESTORED;
    std::string told;
    if (trust != Trust::TRUSTED) {
        restored = Restoring::REFUSED;
        told = refusal(set.shown(number), generation.look, trust, file.specification);
    } else if (generation.look.owner != file.look.owner) {
        restored = Restoring::OTHER_OWNER;
        told = "generation " + std::to_string(number) + " of " + file.specification + " belongs to " +
               owner_shown(generation.look.owner) + ", the file to " + owner_shown(file.look.owner);
    } else {
        restored = restore_from(work, discovery, generation, number, limit, in_place, progress);
    }
    close_keeping_error(generation.handle);
    return close_newest(result_of(restored, repaired, told));
}
