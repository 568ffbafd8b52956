// The restore of a generation into its file.
//
// The invariant: neither a crash at any moment (a kill, or a power cut that
// keeps some first part of a folder's name changes since its last flush,
// in order) nor a failure costs a version. The content the file had is kept
// as a generation before the file changes; the content restored stays a
// generation, or in a copy the restore keeps, until the file holds it; and
// the same restore run again finishes it, or, where it was done, says so and
// changes nothing (the note on the newest generation tells what it put in
// the file). While an in-place rewrite is unfinished, no run drops the copy
// it writes from or rotates the set for the file.
//
// Replacing the file (the default):
//
// | step                                                    | a crash after it leaves              | the next run (repair.cpp)     |
// |---------------------------------------------------------|--------------------------------------|-------------------------------|
// | 1. generation n copied into an unnamed file beside the   | nothing                              |                               |
// |    file (its owner, group, mode and access list), flushed |                                      |                               |
// | 2. the file's content kept as the newest generation, as  | the restore's marker (.B1.keepgen-   | puts the backup back: the     |
// |    keepgen keeps it, under the restore's marker (gN-pP,  | rC-iI-gN-pP, or the empty aC-...)    | file still holds what it kept |
// |    P the prepared file's number); the note of what the   |                                      |                               |
// |    file is to get recorded on that generation            |                                      |                               |
// | 3. both folders flushed                                  |                                      |                               |
// | 4. the prepared file renamed over the file               | the marker; the file is P            | erases the marker: finished   |
// | 5. both folders flushed                                  |                                      |                               |
// | 6. the marker erased, the folder flushed                 | done                                 | the same restore says so      |
//
// The flush of step 3 keeps a power cut from leaving the file replaced
// while the backup of its old content is lost; the one of step 5 keeps the
// marker, which could take the backup back, until the file's new name
// lasts (the two may be different folders, whose name changes reach the
// disk in no order one to the other).
//
// Rewriting the file in place (--in-place):
//
// | step                                                    | a crash after it leaves              | the next run (repair.cpp)     |
// |---------------------------------------------------------|--------------------------------------|-------------------------------|
// | 1. generation n copied into an unnamed file in the set's | nothing                              |                               |
// |    folder, flushed                                       |                                      |                               |
// | 2. the backup under the restore's marker (gN-p0), the    | the marker                           | puts the backup back          |
// |    note on it                                            |                                      |                               |
// | 3. the copy named as the kept copy (.FILE.keepgen-wN-bB, | the marker and the kept copy         | erases the kept copy, then    |
// |    B the backup's number), the folder flushed            |                                      | puts the backup back          |
// | 4. the file opened for rewriting, under its locks; the   | the kept copy                        | finishes the rewrite from it  |
// |    marker erased, the folder flushed: the restore is     |                                      |                               |
// |    never put back from here on                           |                                      |                               |
// | 5. the file cut to nothing, written from the kept copy,  | the kept copy; the file part of it,  | finishes the rewrite where    |
// |    flushed, read back                                    | or all of it                         | the file is part of the copy  |
// |                                                          |                                      | or the backup's content; else |
// |                                                          |                                      | keeps every version (status 5)|
// | 6. the kept copy erased, the folder flushed              | done                                 | the same restore says so      |
//
// Making a file that is gone again (it has no content to keep):
//
// | step                                                    | a crash after it leaves              | the next run                  |
// |---------------------------------------------------------|--------------------------------------|-------------------------------|
// | 1. generation n copied into an unnamed file beside the   | nothing                              |                               |
// |    file's name, given the owner, group, mode and access  |                                      |                               |
// |    list recorded with the generation, flushed            |                                      |                               |
// | 2. the note of what the file is to get recorded on the   | the note: the file is still gone     | the same restore makes it     |
// |    newest generation                                     |                                      |                               |
// | 3. the file linked at its name, never over anything      | the file                             | the same restore says so      |
// | 4. the file's folder flushed                             | done                                 |                               |
//
// The flush of step 3 makes the backup and the kept copy last before the
// file changes; the one of step 4, the marker's erasure, so that a power
// cut cannot bring back a marker that would put the backup back under a
// file already rewritten.
#include "generations/restore.h"

#include "generations/copy.h"
#include "generations/folder.h"
#include "generations/markers.h"
#include "generations/owners.h"
#include "generations/rotation.h"
#include "generations/trust.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/interrupts.h"
#include "platform/new_files.h"
#include "platform/ownership.h"
#include "platform/temporary_names.h"

namespace {

// What the restore works with.
struct RestoreWork {
    GenerationFolder& held;
    FolderState& folder;
    FileAtHand& file;
    GenerationSet& set;
    int number;
    int limit;
    StoreProgress& progress;
};

RestoreResult result_of(Restoring outcome, const std::string& told = "") {
    RestoreResult result;
    result.outcome = outcome;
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

// Generation n's content in a new, unnamed file in `folder` for `name`,
// flushed, with the size and hash of that content in `note`; where the file
// is to be replaced by it, with the file's owner, group, permission bits and
// access list too.
bool prepare_restored_file(const RestoreWork& work, int folder, const std::string& name, bool as_the_file,
                           const Opened& generation, char* block, NewFile* made, RestoreNote* note) {
    Opened old_file = open_file(work.held, work.file);
    if (old_file.handle < 0) return false;
    unsigned bits = as_the_file ? old_file.look.permissions : 0600;
    bool done = create_new_file_at(folder, name, 0600, made, work.file.own_name) == 0 &&
                // The bits first: taking the owner's group may take group
                // bits away again where the group cannot be the file's.
                set_permission_bits(made->handle, bits) == 0 &&
                (!as_the_file || (give_owner_and_group(made->handle, old_file.look.owner, old_file.look.group) == 0 &&
                                  copy_access_acl(made->handle, old_file.handle) == 0)) &&
                copy_contents(generation.handle, generation.look, made->handle, block, OnInterrupt::GO_ON) ==
                    Copied::WHOLE &&
                flush_file(made->handle) == 0 && content_hash(made->handle, block, &note->size, &note->hash);
    close_keeping_error(old_file.handle);
    note->restored = work.number;
    if (done) return true;
    if (made->handle >= 0) discard_new_file(*made);
    return false;
}

// Records the note of what the file gets on the set's newest generation.
bool note_on_newest(const RestoreWork& work, const RestoreNote& note) {
    int latest = latest_in_reading(work.folder, work.set);
    if (latest == 0) return false;
    Opened newest = open_at(work.folder.handle, work.set.generation(latest), Opening::GENERATION);
    if (newest.handle < 0) return false;
    bool recorded = record_restore(newest.handle, note) != Recorded::FAILED;
    close_file(newest.handle);
    return recorded;
}

// The file's current content kept as its newest generation, as keepgen
// keeps it, under a marker (its name in `marker`) that carries the restore,
// or without one where `marker` is null: nothing, and no marker, when the
// newest generation holds it already. The note goes on the newest
// generation either way.
Restoring back_up_current(const RestoreWork& work, const Discovery& discovery, unsigned long long placed,
                          const RestoreNote& note, std::string* marker, bool* unrecorded) {
    int latest = discovery.latest;
    bool same = false;
    if (latest >= 1) {
        Opened file = open_file(work.held, work.file);
        if (file.handle < 0) return Restoring::NOT_COMPARED;
        Comparison found = compare_with_generation(file, discovery.newest);
        close_file(file.handle);
        if (found != Comparison::SAME && found != Comparison::CHANGED) return Restoring::NOT_COMPARED;
        same = found == Comparison::SAME;
    }
    if (!same) {
        bool at_limit = false;
        int added = number_for_new_generation(work.held, work.set, latest, work.limit, &at_limit);
        WriteResult written =
            marker == nullptr ? write_new_generation(work.held, work.file, work.set, added, at_limit, work.limit,
                                                     work.progress)
                              : write_generation_for_restore(work.held, work.file, work.set, added, at_limit, work.limit,
                                                             work.progress, work.number, placed, marker);
        // A backup whose owner could not be recorded is a backup still.
        if (written.outcome != Writing::WRITTEN && written.outcome != Writing::WRITTEN_UNRECORDED) {
            return Restoring::NOT_BACKED_UP;
        }
    }
    *unrecorded = !note_on_newest(work, note);
    return Restoring::RESTORED;
}

// Takes back what a failure before the file changed left: the backup (with
// its marker) and the kept copy. Keeps the error number of the failure.
Restoring take_back(const RestoreWork& work, const std::string& marker, const std::string& kept, Restoring failure) {
    KeptError error;
    // The kept copy first, as the repair does: alone, it would pass for a
    // rewrite begun once the backup was taken back. Where it stays, so does
    // the marker, and the next run's repair takes both.
    bool kept_gone = kept.empty() || erase_in_folder(work.folder, kept) == 0;
    bool taken_back = kept_gone && (marker.empty() || take_back_restore_backup(work.folder, work.set, marker) == 0);
    // Not flushed: a power cut that loses the take-back brings back at most
    // the marker and the backup, which the next run takes back in the same
    // way.
    error.restore();
    return taken_back ? failure : Restoring::NOT_PUT_BACK;
}

// Rewrites the open file with the content of `source` (as `look` found it),
// flushed and read back: true, or false with the file torn.
bool rewrite(int file, int source, const Look& look, char* block) {
    Block other = new_block();
    return other && rewind_file(source) == 0 && set_file_size(file, 0) == 0 &&
           copy_contents(source, look, file, block, OnInterrupt::GO_ON) == Copied::WHOLE && flush_file(file) == 0 &&
           same_content(file, source, look.size, block, other.get());
}

// The end of an in-place restore whose file holds the kept copy's content
// (steps 5 and 6).
RestoreResult finish_in_place(const RestoreWork& work, Opened& file, int kept, const std::string& kept_name,
                              char* block, bool unrecorded) {
    Look content;
    bool rewritten = look_at_handle(kept, &content) == 0 && rewrite(file.handle, kept, content, block);
    close_keeping_error(file.handle);
    if (!rewritten) {
        RestoreResult torn = result_of(Restoring::TORN);
        torn.left = work.set.folder_part + kept_name;
        return torn;
    }
    RestoreResult result = result_of(Restoring::RESTORED);
    result.unrecorded = unrecorded;
    if (erase_in_folder(work.folder, kept_name) != 0) {
        result.outcome = Restoring::RESTORED_NOT_ERASED;
        result.left = work.set.folder_part + kept_name;
    } else if (flush_both(work) != 0) {
        result.outcome = Restoring::RESTORED_UNFLUSHED;
    }
    return result;
}

// An in-place restore from generation n, open on `generation`.
RestoreResult restore_in_place(const RestoreWork& work, const Discovery& discovery, const Opened& generation,
                               char* block) {
    NewFile prepared;
    RestoreNote note;
    if (!prepare_restored_file(work, work.folder.handle, work.file.own_name, false, generation, block, &prepared, &note)) {
        return result_of(Restoring::NOT_PREPARED);
    }
    std::string marker;
    bool unrecorded = false;
    Restoring kept = back_up_current(work, discovery, 0, note, &marker, &unrecorded);
    if (kept != Restoring::RESTORED) {
        discard_new_file(prepared);
        return result_of(kept);
    }
    KeptCopy copy;
    copy.restored = work.number;
    Look backup;
    look_at(work.folder.handle, work.set.generation(latest_in_reading(work.folder, work.set)), &backup);
    copy.backup = backup.number;
    std::string kept_name;
    if (name_new_file_temporarily(prepared, kept_copy_tag(copy), &kept_name) != 0) {
        discard_new_file(prepared);
        return result_of(take_back(work, marker, "", Restoring::NOT_PREPARED));
    }
    note_given(work.folder, kept_name);
    int source = prepared.handle;
    auto failed = [&](Restoring outcome) {
        close_keeping_error(source);
        return result_of(take_back(work, marker, kept_name, outcome));
    };
    if (flush_both(work) != 0) return failed(Restoring::NOT_BACKED_UP);
    Opened file = open_at(work.file.folder, work.file.name, Opening::REWRITING, &work.file.look);
    if (file.handle < 0) return failed(Restoring::NOT_REPLACED);
    if (!marker.empty() && erase_in_folder(work.folder, marker) != 0) {
        close_keeping_error(file.handle);
        return failed(Restoring::NOT_REPLACED);
    }
    // From here on the restore is finished, never put back; a flush that
    // fails now is made again by the last one.
    if (!marker.empty()) flush_both(work);
    RestoreResult result = finish_in_place(work, file, source, kept_name, block, unrecorded);
    close_keeping_error(source);
    return result;
}

// A restore that replaces the file with a new one holding generation n's
// content, open on `generation`.
RestoreResult restore_replacing(const RestoreWork& work, const Discovery& discovery, const Opened& generation,
                                char* block) {
    NewFile prepared;
    RestoreNote note;
    if (!prepare_restored_file(work, work.file.folder, work.file.name, true, generation, block, &prepared, &note)) {
        return result_of(Restoring::NOT_PREPARED);
    }
    Look made;
    look_at_handle(prepared.handle, &made);
    std::string marker;
    bool unrecorded = false;
    Restoring kept = back_up_current(work, discovery, made.number, note, &marker, &unrecorded);
    // The backup's names last before the file changes.
    if (kept == Restoring::RESTORED && flush_both(work) != 0) kept = Restoring::NOT_BACKED_UP;
    if (kept == Restoring::RESTORED && replace_with_new_file(prepared) != 0) kept = Restoring::NOT_REPLACED;
    if (kept != Restoring::RESTORED) {
        discard_new_file(prepared);
        return result_of(marker.empty() ? kept : take_back(work, marker, "", kept));
    }
    close_file(prepared.handle);
    RestoreResult result = result_of(Restoring::RESTORED);
    result.unrecorded = unrecorded;
    // The file's new name lasts before the marker that could take it back goes.
    if (flush_both(work) != 0) {
        result.outcome = Restoring::RESTORED_UNFLUSHED;
        return result;
    }
    if (!marker.empty() && erase_in_folder(work.folder, marker) != 0) {
        result.outcome = Restoring::RESTORED_NOT_ERASED;
        result.left = work.set.folder_part + marker;
    } else if (!marker.empty() && flush_both(work) != 0) {
        result.outcome = Restoring::RESTORED_UNFLUSHED;
    }
    return result;
}

// The owner, group and permission bits a file that is gone gets back from
// generation n (as `look` found it, open on `generation`): the generation's
// owner always, since only that user (or the program's) could have written
// its records; the mode recorded with it where it records that owner, and
// the recorded group and set-ID bits only where the generation is the
// program's user's own, whose records nobody else can have written; else
// the generation's own group and bits.
void attributes_for_missing(int generation, const Look& look, std::string* group, unsigned* bits) {
    *group = look.group;
    *bits = look.permissions;
    std::string owner, recorded_group;
    unsigned recorded_bits = 0;
    if (!recorded_mode(generation, &owner, &recorded_group, &recorded_bits) || owner != look.owner) return;
    *bits = recorded_bits & 0777;
    if (is_runners(look.owner)) {
        *group = recorded_group;
        *bits = recorded_bits;
    }
}

// Whether the file open on `handle` has the group `group`.
bool made_group_is(int handle, const std::string& group) {
    Look look;
    return look_at_handle(handle, &look) == 0 && look.group == group;
}

// Makes the file that is gone again from generation n, open on
// `generation`, without replacing anything that took its name meanwhile.
RestoreResult restore_missing(const RestoreWork& work, const Opened& generation, char* block) {
    NewFile made;
    RestoreNote note;
    note.restored = work.number;
    std::string group;
    unsigned bits = 0;
    attributes_for_missing(generation.handle, generation.look, &group, &bits);
    // The owner before the bits: a change of owner takes the set-ID bits away.
    bool prepared = create_new_file_at(work.file.folder, work.file.name, 0600, &made, work.file.own_name) == 0 &&
                    copy_contents(generation.handle, generation.look, made.handle, block, OnInterrupt::GO_ON) ==
                        Copied::WHOLE &&
                    give_owner_and_group(made.handle, generation.look.owner, group) == 0 &&
                    set_permission_bits(made.handle, bits) == 0 &&
                    // Where the group could not be given, its bits go again.
                    (made_group_is(made.handle, group) || set_permission_bits(made.handle, bits & 07707) == 0) &&
                    copy_access_acl(made.handle, generation.handle) == 0 && flush_file(made.handle) == 0 &&
                    content_hash(made.handle, block, &note.size, &note.hash);
    if (!prepared) {
        if (made.handle >= 0) discard_new_file(made);
        return result_of(Restoring::NOT_PREPARED);
    }
    bool unrecorded = !note_on_newest(work, note);
    if (link_new_file(made) != 0) {
        Restoring outcome = error_number == ERR_ACCESS ? Restoring::APPEARED : Restoring::NOT_REPLACED;
        discard_new_file(made);
        return result_of(outcome);
    }
    close_file(made.handle);
    RestoreResult result = result_of(Restoring::RESTORED);
    result.unrecorded = unrecorded;
    if (flush_folder(work.file.folder) != 0) result.outcome = Restoring::RESTORED_UNFLUSHED;
    return result;
}

// Finishes an in-place restore that an interrupted run left unfinished, its
// kept copy `pending`: the file's content now is kept as a generation
// first, as keepgen keeps a change, since it may hold edits made after the
// crash; then the file is rewritten from the kept copy.
RestoreResult finish_pending(const RestoreWork& work, const Discovery& discovery, const std::string& pending,
                             char* block) {
    Opened kept = open_at(work.folder.handle, pending, Opening::GENERATION);
    if (kept.handle < 0) return result_of(Restoring::NOT_PREPARED);
    kept.look.size_real = true;
    RestoreNote note;
    note.restored = work.number;
    bool hashed = content_hash(kept.handle, block, &note.size, &note.hash);
    bool unrecorded = false;
    // As keepgen keeps a change: the kept copy is the restore's own mark.
    Restoring backed_up = hashed ? back_up_current(work, discovery, 0, note, nullptr, &unrecorded)
                                 : Restoring::NOT_PREPARED;
    if (backed_up != Restoring::RESTORED || flush_both(work) != 0) {
        close_keeping_error(kept.handle);
        return result_of(backed_up != Restoring::RESTORED ? backed_up : Restoring::NOT_BACKED_UP);
    }
    Opened file = open_at(work.file.folder, work.file.name, Opening::REWRITING, &work.file.look);
    if (file.handle < 0) {
        close_keeping_error(kept.handle);
        return result_of(Restoring::NOT_REPLACED);
    }
    RestoreResult result = finish_in_place(work, file, kept.handle, pending, block, unrecorded);
    close_keeping_error(kept.handle);
    return result;
}

// Whether the file holds, by the note on the newest generation, what a
// done restore of generation n put in it: told, with where that content
// stands in the set now.
bool already_restored(const RestoreWork& work, const Discovery& discovery, char* block, std::string* told) {
    RestoreNote note;
    if (discovery.newest.handle < 0 || !recorded_restore(discovery.newest.handle, &note)) return false;
    if (note.restored != work.number) return false;
    Opened file = open_file(work.held, work.file);
    if (file.handle < 0) return false;
    long long size = 0;
    unsigned long long hash = 0;
    bool same = file.look.size == note.size && content_hash(file.handle, block, &size, &hash) && size == note.size &&
                hash == note.hash;
    close_file(file.handle);
    if (!same) return false;
    std::string now = " (no longer a generation: only the file holds it)";
    for (int number = discovery.latest; number >= 1; --number) {
        Opened generation = open_at(work.folder.handle, work.set.generation(number), Opening::GENERATION);
        if (generation.handle < 0) continue;
        bool match = generation.look.size == note.size && content_hash(generation.handle, block, &size, &hash) &&
                     hash == note.hash;
        close_file(generation.handle);
        if (match) {
            now = " (now generation " + std::to_string(number) + ")";
            break;
        }
    }
    *told = work.file.specification + " already holds what generation " + std::to_string(work.number) + " held" + now;
    return true;
}

// The restore of a file that is gone: generation n, checked as any.
RestoreResult restore_missing_file(const RestoreWork& work, const Discovery& discovery, char* block) {
    if (work.number > discovery.latest) return result_of(Restoring::NO_GENERATION);
    Opened generation = open_at(work.folder.handle, work.set.generation(work.number), Opening::GENERATION);
    if (generation.handle < 0) return result_of(Restoring::NO_GENERATION);
    generation.look.size_real = work.folder.sizes_real;
    Trust trust = trust_of_generation(generation.look, work.set.owner);
    RestoreResult result =
        trust != Trust::TRUSTED
            ? result_of(Restoring::REFUSED,
                        refusal(work.set.shown(work.number), generation.look, trust, work.file.specification))
            : restore_missing(work, generation, block);
    close_keeping_error(generation.handle);
    return result;
}

}  // namespace

RestoreResult restore_generation(GenerationFolder& held, FileAtHand& file, GenerationSet& set, int number, int limit,
                                 bool in_place, const std::string& pending, int pending_restored,
                                 StoreProgress& progress) {
    FolderState& folder = held.state();
    RestoreWork work{held, folder, file, set, number, limit, progress};
    Discovery discovery = discover_generations(held, file, set);
    switch (discovery.outcome) {
    case Discovered::NEWEST: break;
    case Discovered::NONE: return result_of(Restoring::NO_GENERATION);
    case Discovered::UNREADABLE:
    case Discovered::UNOPENABLE: return result_of(Restoring::NOT_COUNTED, discovery.told);
    case Discovered::NOT_THE_FILES: close_file(discovery.newest.handle); return result_of(Restoring::REFUSED, discovery.told);
    case Discovered::FOREIGN:
    case Discovered::LOCKED_BY_OTHER: return result_of(Restoring::REFUSED, discovery.told);
    }
    Block block = new_block();
    auto done = [&](RestoreResult result) {
        close_keeping_error(discovery.newest.handle);
        return result;
    };
    if (!block) {
        note_out_of_memory();
        return done(result_of(Restoring::NOT_PREPARED));
    }
    bool missing = file.look.kind == EntryKind::MISSING;
    if (missing && !pending.empty()) {
        return done(result_of(Restoring::OTHER_PENDING, "an interrupted restore of generation " +
                                                            std::to_string(pending_restored) + " in place of " +
                                                            file.specification + " waits to be finished"));
    }
    if (missing) return done(restore_missing_file(work, discovery, block.get()));
    Opened probe = open_file(held, file);
    if (probe.handle < 0) return done(result_of(Restoring::FILE_UNOPENABLE));
    file.look = probe.look;
    close_file(probe.handle);
    if (!pending.empty()) {
        if (!in_place || pending_restored != number) {
            return done(result_of(Restoring::OTHER_PENDING,
                                  "an interrupted restore of generation " + std::to_string(pending_restored) + " in place of " +
                                      file.specification + " waits to be finished"));
        }
        return done(finish_pending(work, discovery, pending, block.get()));
    }
    std::string told;
    if (already_restored(work, discovery, block.get(), &told)) return done(result_of(Restoring::ALREADY, told));
    if (number > discovery.latest) return done(result_of(Restoring::NO_GENERATION));
    // Generation n as the listing showed it: opened before the backup can
    // renumber the set.
    Opened generation = open_at(folder.handle, set.generation(number), Opening::GENERATION);
    if (generation.handle < 0) return done(result_of(Restoring::NO_GENERATION));
    generation.look.size_real = folder.sizes_real;
    Trust trust = trust_of_generation(generation.look, set.owner);
    RestoreResult result;
    if (trust != Trust::TRUSTED) {
        result = result_of(Restoring::REFUSED, refusal(set.shown(number), generation.look, trust, file.specification));
    } else if (generation.look.owner != file.look.owner) {
        result = result_of(Restoring::OTHER_OWNER, "generation " + std::to_string(number) + " of " +
                                                       file.specification + " belongs to " +
                                                       owner_shown(generation.look.owner) + ", the file to " +
                                                       owner_shown(file.look.owner));
    } else {
        result = in_place ? restore_in_place(work, discovery, generation, block.get())
                          : restore_replacing(work, discovery, generation, block.get());
    }
    close_keeping_error(generation.handle);
    return done(result);
}

int end_unfinished_restore(GenerationFolder& held, const std::string& pending) {
    FolderState& folder = held.state();
    if (erase_in_folder(folder, pending) != 0) return -1;
    return flush_folder(folder.handle);
}
