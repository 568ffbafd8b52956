#include "generations/copy.h"
#include "generations/generations.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/history_services.h"
#include "platform/interrupts.h"
#include "platform/new_files.h"
#include "platform/ownership.h"

namespace {

// The file's current content kept as its newest generation, as keepgen
// keeps it: nothing when the newest generation holds it already.
Restoring back_up_current(const char* file_specification, int limit, StoreProgress& progress) {
    int latest = 0;
    if (count_generations(file_specification, &latest) != 0) return Restoring::NOT_COUNTED;
    if (latest >= 1) {
        Comparison found = compare_with_generation(file_specification, latest);
        if (found == Comparison::SAME) return Restoring::RESTORED;
        if (found != Comparison::CHANGED) return Restoring::NOT_COMPARED;
    }
    bool at_limit = false;
    int number = number_for_new_generation(file_specification, latest, limit, &at_limit);
    if (write_new_generation(file_specification, number, at_limit, progress) != Writing::WRITTEN) {
        return Restoring::NOT_BACKED_UP;
    }
    return Restoring::RESTORED;
}

// A new file with the old one's owner, group, permission bits and access
// list, holding the content of `source`, put in the old one's place in one
// step.
bool replace_whole(const char* target, int source, char* block) {
    int old_file = open_for_reading(target);
    if (old_file < 0) return false;
    int bits = permission_bits(old_file);
    int made = create_new_file(target, 0600);
    // The bits first: taking the owner's group may take group bits away
    // again where the group cannot be the file's.
    bool done = made >= 0 && bits >= 0 && set_permission_bits(made, static_cast<unsigned>(bits)) == 0 &&
                give_ownership_of(made, old_file) == 0 && copy_access_acl(made, old_file) == 0 &&
                copy_contents(source, made, block, OnInterrupt::GO_ON) == Copied::WHOLE && flush_file(made) == 0;
    close_keeping_error(old_file);
    if (done && replace_with_new_file(made) == 0) {
        close_file(made);
        return flush_changed_folders() == 0;
    }
    if (made >= 0) discard_new_file(made);
    return false;
}

// The same file (its inode, its other names) rewritten under exclusive
// locks with the content of `source`.
bool rewrite_in_place(const char* target, int source, char* block) {
    int file = open_for_rewriting(target);
    if (file < 0) return false;
    bool done = set_file_size(file, 0) == 0 && copy_contents(source, file, block, OnInterrupt::GO_ON) == Copied::WHOLE &&
                flush_file(file) == 0;
    close_keeping_error(file);
    return done;
}

// The restore once the folder is locked and generation n is open on
// `generation`.
Restoring restore_from(const char* file_specification, const char* target, int generation, int limit, bool in_place,
                       StoreProgress& progress) {
    int probe = open_for_reading(file_specification);
    if (probe < 0) return Restoring::FILE_UNOPENABLE;
    close_file(probe);
    Restoring kept = back_up_current(file_specification, limit, progress);
    if (kept != Restoring::RESTORED) return kept;
    Block block = new_block();
    if (!block) {
        note_out_of_memory();
        return Restoring::NOT_REPLACED;
    }
    bool restored = in_place ? rewrite_in_place(target, generation, block.get())
                             : replace_whole(target, generation, block.get());
    return restored ? Restoring::RESTORED : Restoring::NOT_REPLACED;
}

}  // namespace

Restoring restore_generation(const char* file_specification, const char* target, int number, int limit,
                             bool in_place, StoreProgress& progress) {
    int folder = lock_generation_folder(file_specification, LockMode::EXCLUSIVE, progress);
    if (pending_interrupt() != 0) {
        unlock_generation_folder(folder);
        return Restoring::INTERRUPTED;
    }
    // Generation n as the listing showed it: opened before the backup can
    // renumber the set, and read from this handle whatever its name becomes
    // (or when the rotation erases it).
    int generation = open_generation(generation_file_name(file_specification, number).c_str());
    Restoring restored = generation < 0 ? Restoring::NO_GENERATION
                                        : restore_from(file_specification, target, generation, limit, in_place, progress);
    if (generation >= 0) close_keeping_error(generation);
    unlock_generation_folder(folder);
    return restored;
}
