// Writing a new generation, and the rotation at the limit.
//
// The invariant: a crash at any moment (the process killed, or the machine
// losing power, which keeps of the folder's name changes since its last
// flush some first part, in order, and loses data not flushed) costs no
// version: every generation the set held is still a generation, or is
// brought back by the next run's repair (repair.cpp), in its order; the new
// content is a whole generation or only in the file still; and no name ever
// leads to a copy that is not whole.
//
// The steps of write_new_generation, and what a crash after each leaves:
//
// | step                                                  | a crash after it leaves            | the next run's repair       |
// |-------------------------------------------------------|------------------------------------|-----------------------------|
// | 1. the copy, unnamed (O_TMPFILE, or a temporary name   | nothing; or an unfinished copy     | removes the copy            |
// |    .NAME.keepgen-n-XXXXXX), its records, its data       | under its temporary name           |                             |
// |    flushed                                              |                                    |                             |
// | 2. at the limit: generation 1 renamed to its marker     | the marker, generations 2 to N,    | puts the rotation back      |
// |    .NAME.keepgen-rN-iI-XXXXXX (N the set's count, I the | number 1 free                      |                             |
// |    copy's number)                                       |                                    |                             |
// | 3. generation k renamed k - 1, for k = 2 to N           | the marker, one number free        | puts the rotation back      |
// | 4. the copy linked under its number (N, or below the   | every number there, N the copy I   | erases the marker           |
// |    limit the one after the newest)                     |                                    |                             |
// | 5. the marker erased                                   | the new set                        | nothing                     |
// | 6. the folder flushed (once for the files of one       |                                    |                             |
// |    folder, as the run lets go of it)                   |                                    |                             |
//
// The flush of step 1 comes before any name leads to the copy: a power cut
// after step 4 must not leave a named generation whose data never reached
// the disk. A clone on XFS is the exception: it has no data of its own, and
// XFS's log writes the clone's transaction before the link's, so that the
// one flush of step 6 makes both durable, in that order; on Btrfs, whose
// folder flush does not carry a file's own log, and for every copy, the
// data flush stays before the name. The flush of step 6 may wait for the folder's last file: a
// crash before it loses at most names of steps 2 to 5 from the end, which
// leaves one of the states above, and a new generation whose name is lost
// leaves its content in the file, which the next run backs up again.
//
// Every generation that the rotation moves is looked at first and must
// pass the rule of trust.h, and after each rename the name it got must
// hold the file that was looked at; otherwise the steps taken are undone
// and nothing is rotated.
#include "generations/rotation.h"

#include <algorithm>
#include <vector>

#include "generations/copy.h"
#include "generations/folder.h"
#include "generations/markers.h"
#include "generations/trust.h"
#include "platform/file_services.h"
#include "platform/new_files.h"
#include "platform/temporary_names.h"

int rename_in_folder(FolderState& folder, const std::string& from, const std::string& to) {
    if (rename_at(folder.handle, from, to) != 0) return 1;
    note_gone(folder, from);
    note_given(folder, to);
    return 0;
}

int erase_in_folder(FolderState& folder, const std::string& name) {
    if (erase_at(folder.handle, name) != 0) return -1;
    note_gone(folder, name);
    return 0;
}

int put_back_rotation(FolderState& folder, const GenerationSet& set, int moved, const std::string& aside) {
    for (int number = moved; number >= 2; --number) {
        if (rename_in_folder(folder, set.generation(number - 1), set.generation(number)) != 0) return -1;
    }
    return rename_in_folder(folder, aside, set.generation(1)) == 0 ? 0 : -1;
}

namespace {

WriteResult outcome_of(Writing outcome, const std::string& told = "") {
    WriteResult result;
    result.outcome = outcome;
    result.told = told;
    return result;
}

// Looks at generations 1 to `latest`, which a rotation is about to move:
// each must pass the rule of trust.h. Their looks go in `looks` (index 1 to
// latest). WRITTEN when all pass; else FOREIGN or UNPROBED, told.
WriteResult check_rotation(const FolderState& folder, const FileAtHand& file, const GenerationSet& set, int latest,
                           std::vector<Look>* looks) {
    looks->assign(static_cast<std::size_t>(latest) + 1, Look());
    for (int number = 1; number <= latest; ++number) {
        Look& look = (*looks)[static_cast<std::size_t>(number)];
        if (look_at(folder.handle, set.generation(number), &look) != 0) {
            return outcome_of(Writing::UNPROBED, set.shown(number) + " cannot be looked at");
        }
        Trust trust = trust_of_generation(look, set.owner);
        if (trust != Trust::TRUSTED) {
            return outcome_of(Writing::FOREIGN, refusal(set.shown(number), look, trust, file.specification));
        }
    }
    return outcome_of(Writing::WRITTEN);
}

// Whether `name` in the folder holds the file that `look` found: WRITTEN
// when it does, FOREIGN when another file stands there, UNPROBED when the
// name cannot be looked at.
WriteResult holds(const FolderState& folder, const std::string& name, const std::string& shown, const Look& look) {
    Look now;
    if (look_at(folder.handle, name, &now) != 0) return outcome_of(Writing::UNPROBED, shown + " cannot be looked at");
    if (!now.same_file_as(look)) return outcome_of(Writing::FOREIGN, shown + " was replaced while it was moved");
    return outcome_of(Writing::WRITTEN);
}

// Makes room at the top of a set at its limit: moves generation 1 aside
// under the marker's name (told as its erasure) and renames generations 2 to
// latest one number down. WRITTEN, with the marker's name in `aside`; or,
// when a rename fails or a name turns out to hold another file than was
// looked at, every step is undone and the result says why.
WriteResult rotate_generations(FolderState& folder, const GenerationSet& set, int latest, const Marker& marker,
                               const std::vector<Look>& looks, std::string* aside, StoreProgress& progress) {
    // Generation 1 is only moved aside: it is erased once the new generation
    // has its name, so that a failure until then can put everything back,
    // and its name says how, should the run be stopped on the way. Its
    // erasure is told once it has gone from its name, never before.
    error_number = 0;
    if (move_aside_at(folder.handle, set.generation(1), marker_tag(marker), set.name, aside) != 0) {
        return outcome_of(Writing::NOT_ROTATED);
    }
    note_gone(folder, set.generation(1));
    note_given(folder, *aside);
    auto undo = [&](int moved, Writing outcome, const std::string& told) {
        KeptError kept;
        put_back_rotation(folder, set, moved, *aside);
        kept.restore();
        return outcome_of(outcome, told);
    };
    WriteResult moved = holds(folder, *aside, set.shown(1), looks[1]);
    if (moved.outcome != Writing::WRITTEN) {
        KeptError kept;
        rename_in_folder(folder, *aside, set.generation(1));
        kept.restore();
        return moved;
    }
    progress.erasing(set.shown(1));
    // Ascending, so each rename goes to the number just freed; rename_at
    // never replaces a name, so no generation can be renamed onto another.
    for (int number = 2; number <= latest; ++number) {
        error_number = 0;
        std::string lower = set.generation(number - 1);
        std::string current = set.generation(number);
        progress.renaming(set.shown(number), set.shown(number - 1));
        if (rename_in_folder(folder, current, lower) != 0) return undo(number - 1, Writing::NOT_ROTATED, "");
        WriteResult renamed = holds(folder, lower, set.shown(number), looks[static_cast<std::size_t>(number)]);
        if (renamed.outcome != Writing::WRITTEN) return undo(number, renamed.outcome, renamed.told);
    }
    return outcome_of(Writing::WRITTEN);
}

// Gives the prepared generation its name, never replacing an existing file
// of that name, and closes it: 0; or -1 with the error number of the
// failure and the new generation discarded.
int publish_generation(FolderState& folder, NewFile& generation) {
    if (link_new_file(generation) != 0) {
        discard_new_file(generation);
        return -1;
    }
    note_given(folder, generation.name);
    // The data was flushed before the link: a close that fails now cannot
    // take anything from the named, complete generation.
    close_file(generation.handle);
    return 0;
}

// Takes back what a failure left: the rotation, and a restore's empty
// marker. Keeps the error number of the failure.
void undo_after_failure(FolderState& folder, const GenerationSet& set, int number, bool at_limit,
                        const std::string& marker) {
    KeptError kept;
    if (at_limit) put_back_rotation(folder, set, number, marker);
    else if (!marker.empty()) erase_in_folder(folder, marker);
    kept.restore();
}

// The steps of write_new_generation, with the marker's facts given: the
// marker is erased at the end unless it is a restore's, whose name then
// goes in `kept_marker`.
WriteResult write_marked(GenerationFolder& held, const FileAtHand& file, GenerationSet& set, int number, bool at_limit,
                         int limit, StoreProgress& progress, Marker marker, std::string* kept_marker) {
    FolderState& folder = held.state();
    std::vector<Look> looks;
    if (at_limit) {
        WriteResult checked = check_rotation(folder, file, set, number, &looks);
        if (checked.outcome != Writing::WRITTEN) return checked;
    }
    if (!at_limit) progress.backing_up(number);
    Prepared prepared = prepare_generation(held, file, set, number, limit);
    if (prepared.outcome != Writing::WRITTEN && prepared.outcome != Writing::WRITTEN_UNRECORDED) {
        if (at_limit && prepared.outcome != Writing::INTERRUPTED) progress.backing_up(number);
        WriteResult result = outcome_of(prepared.outcome, prepared.told);
        result.locked = prepared.locked;
        return result;
    }
    // The record's failure, told once the generation has its name.
    KeptError unrecorded;
    Look made;
    look_at_handle(prepared.generation.handle, &made);
    marker.count = number;
    marker.prepared = made.number;
    marker.kind = at_limit ? 'r' : 'a';
    if (set.owner.empty()) set.owner = made.owner;
    std::string aside;
    if (at_limit) {
        WriteResult rotated = rotate_generations(folder, set, number, marker, looks, &aside, progress);
        if (rotated.outcome != Writing::WRITTEN) {
            discard_new_file(prepared.generation);
            return rotated;
        }
    }
    bool restoring = marker.restored != 0;
    if (!at_limit && restoring) {
        if (create_empty_temporary_at(folder.handle, set.generation(1), marker_tag(marker), set.name, &aside) != 0) {
            discard_new_file(prepared.generation);
            return outcome_of(Writing::NOT_NAMED);
        }
        note_given(folder, aside);
    }
    if (at_limit) progress.backing_up(number);
    if (publish_generation(folder, prepared.generation) != 0) {
        undo_after_failure(folder, set, number, at_limit, aside);
        return outcome_of(Writing::NOT_NAMED);
    }
    if (restoring) {
        *kept_marker = aside;
    } else if (at_limit && erase_in_folder(folder, aside) != 0) {
        // The set is complete; the old generation 1 is left under its
        // marker, which the next run erases.
        return outcome_of(Writing::OLD_NOT_ERASED, set.folder_part + aside);
    }
    if (prepared.outcome == Writing::WRITTEN_UNRECORDED) unrecorded.restore();
    return outcome_of(prepared.outcome);
}

}  // namespace

int number_for_new_generation(const GenerationFolder& folder, const GenerationSet& set, int latest, int limit,
                              bool* at_limit) {
    // A long name rotates within the numbers whose names fit; where not even
    // generation 1's fits, the creation of the copy says so.
    limit = std::max(1, std::min(limit, highest_fitting_generation(folder, set)));
    *at_limit = latest >= limit;
    return *at_limit ? latest : latest + 1;
}

WriteResult write_new_generation(GenerationFolder& folder, const FileAtHand& file, GenerationSet& set, int number,
                                 bool at_limit, int limit, StoreProgress& progress) {
    return write_marked(folder, file, set, number, at_limit, limit, progress, Marker(), nullptr);
}

WriteResult write_generation_for_restore(GenerationFolder& folder, const FileAtHand& file, GenerationSet& set,
                                         int number, bool at_limit, int limit, StoreProgress& progress, int restored,
                                         unsigned long long placed, std::string* marker) {
    Marker facts;
    facts.restored = restored;
    facts.placed = placed;
    return write_marked(folder, file, set, number, at_limit, limit, progress, facts, marker);
}

int take_back_restore_backup(FolderState& folder, const GenerationSet& set, const std::string& marker_name) {
    Marker marker;
    TemporaryName read;
    if (!read_temporary_name(marker_name, &read) || !marker_from_tag(read.tag, &marker)) return -1;
    // The file holds it still: the backup takes nothing with it.
    if (erase_in_folder(folder, set.generation(marker.count)) != 0) return -1;
    if (marker.kind == 'r') return put_back_rotation(folder, set, marker.count, marker_name);
    return erase_in_folder(folder, marker_name);
}
