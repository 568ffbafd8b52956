#include <vector>

#include "generations/folder.h"
#include "generations/generations.h"
#include "generations/markers.h"
#include "generations/rotation.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/temporary_names.h"

namespace {

// What the reading says stands at generation `number`.
EntryKind kind_of_generation(const char* file_specification, int number) {
    EntryKind kind = EntryKind::OTHER;
    if (!listed_kind(generation_file_name(file_specification, number), &kind)) return EntryKind::OTHER;
    return kind;
}

unsigned long long number_of_generation(const char* file_specification, int number) {
    return file_number_at(generation_file_name(file_specification, number).c_str(), false);
}

// A rotation stopped between two of its renames: the one number up to
// `count` that is missing, or 0 when the set is in no such state. Every
// other generation up to `count` is a regular file, and none is the new
// one, whose link is the rotation's last step.
int free_number_of_stopped_rotation(const char* file_specification, const Marker& marker) {
    int missing = 0;
    for (int number = 1; number <= marker.count; ++number) {
        EntryKind kind = kind_of_generation(file_specification, number);
        if (kind == EntryKind::MISSING) {
            if (missing != 0) return 0;
            missing = number;
        } else if (kind != EntryKind::REGULAR_FILE) {
            return 0;
        }
    }
    if (missing == 0) return 0;
    if (missing != marker.count && number_of_generation(file_specification, marker.count) == marker.prepared) return 0;
    return missing;
}

// Every generation up to `count` there, the new one at `count`: the
// rotation (or the addition below the limit) is complete.
bool backup_complete(const char* file_specification, const Marker& marker) {
    for (int number = marker.kind == 'a' ? marker.count : 1; number <= marker.count; ++number) {
        if (kind_of_generation(file_specification, number) != EntryKind::REGULAR_FILE) return false;
    }
    return number_of_generation(file_specification, marker.count) == marker.prepared;
}

RepairResult outcome(Repair repair) {
    RepairResult result;
    result.outcome = repair;
    return result;
}

RepairResult cannot(const std::string& left) {
    RepairResult result = outcome(Repair::CANNOT);
    result.left = left;
    return result;
}

// A restore whose backup is complete: finished when the file is the one it
// put in place, put back when the file still holds what the backup kept,
// and otherwise every version kept.
RepairResult repair_restore(const char* file_specification, const std::string& path, const Marker& marker) {
    if (marker.placed != 0 && file_number_at(file_specification, true) == marker.placed) {
        if (erase_file(path.c_str()) != 0) return outcome(Repair::RENAME_FAILED);
        RepairResult finished = outcome(Repair::RESTORE_FINISHED);
        finished.restored = marker.restored;
        return finished;
    }
    if (compare_with_generation(file_specification, marker.count) == Comparison::SAME) {
        int taken_back = take_back_restore_backup(file_specification, path);
        return outcome(taken_back == 0 ? Repair::RESTORE_PUT_BACK : Repair::RENAME_FAILED);
    }
    if (marker.kind == 'a') {
        return outcome(erase_file(path.c_str()) == 0 ? Repair::EVERY_VERSION_KEPT : Repair::RENAME_FAILED);
    }
    // The old generation 1 comes back, the others one number up.
    if (marker.count == MAX_GENERATION || kind_of_generation(file_specification, marker.count + 1) != EntryKind::MISSING) {
        return cannot(path);
    }
    return outcome(put_back_rotation(file_specification, marker.count + 1, path) == 0 ? Repair::EVERY_VERSION_KEPT
                                                                                    : Repair::RENAME_FAILED);
}

RepairResult repair_marker(const char* file_specification, const std::string& path, const Marker& marker) {
    bool restore = marker.restored != 0;
    if (marker.kind == 'a' && kind_of_generation(file_specification, marker.count) == EntryKind::MISSING) {
        // The restore's backup never got its name.
        return outcome(erase_file(path.c_str()) == 0 ? Repair::RESTORE_PUT_BACK : Repair::RENAME_FAILED);
    }
    if (marker.kind == 'r') {
        if (int free = free_number_of_stopped_rotation(file_specification, marker); free != 0) {
            if (put_back_rotation(file_specification, free, path) != 0) return outcome(Repair::RENAME_FAILED);
            return outcome(restore ? Repair::RESTORE_PUT_BACK : Repair::ROTATION_PUT_BACK);
        }
    }
    if (!backup_complete(file_specification, marker)) return cannot(path);
    if (restore) return repair_restore(file_specification, path, marker);
    return outcome(erase_file(path.c_str()) == 0 ? Repair::ROTATION_FINISHED : Repair::RENAME_FAILED);
}

}  // namespace

int take_back_restore_backup(const char* file_specification, const std::string& marker_path) {
    Marker marker;
    if (!marker_from_tag(temporary_tag_of(marker_path), &marker)) return -1;
    // The file holds it still: the backup takes nothing with it.
    if (erase_file(generation_file_name(file_specification, marker.count).c_str()) != 0) return -1;
    if (marker.kind == 'r') return put_back_rotation(file_specification, marker.count, marker_path);
    return erase_file(marker_path.c_str());
}

RepairResult repair_interrupted_work(const char* file_specification) {
    std::vector<std::string> temporaries;
    if (!listed_temporaries(file_specification, &temporaries)) return outcome(Repair::NOTHING);
    std::vector<std::string> markers;
    std::vector<std::string> copies;
    Marker marker;
    for (const std::string& path : temporaries) {
        if (!temporary_of_set(path, file_specification)) continue;
        std::string tag = temporary_tag_of(path);
        if (tag == NEW_FILE_TAG) {
            copies.push_back(path);
        } else if (marker_from_tag(tag, &marker)) {
            markers.push_back(path);
        } else {
            return cannot(path);  // of an earlier keepgen, or of none: it may hold the only copy of a version
        }
    }
    if (markers.size() > 1) return cannot(markers[1]);
    RepairResult repaired;
    if (!markers.empty()) {
        marker_from_tag(temporary_tag_of(markers[0]), &marker);
        repaired = repair_marker(file_specification, markers[0], marker);
        if (repaired.outcome == Repair::CANNOT || repaired.outcome == Repair::RENAME_FAILED) return repaired;
    }
    // A copy that never got its name is a copy of what the file or a
    // generation still holds.
    for (const std::string& copy : copies) {
        if (erase_file(copy.c_str()) == 0 && repaired.outcome == Repair::NOTHING) repaired.outcome = Repair::COPY_REMOVED;
    }
    if (repaired.outcome != Repair::NOTHING) {
        reread_changes();
        if (flush_changed_folders() != 0) repaired.outcome = Repair::NOT_FLUSHED;
    }
    return repaired;
}
