#include "generations/rotation.h"

#include <algorithm>

#include "generations/copy.h"
#include "generations/markers.h"
#include "platform/file_services.h"
#include "platform/new_files.h"

namespace {

// Makes room at the top of a set at its limit: moves generation 1 aside
// under the marker's name (told as its erasure) and renames generations 2 to
// latest one number down. 0, with the marker's name in `aside`; or, when a
// rename fails, every step is undone and the result is -1 with the error
// number of that rename.
int rotate_generations(const char* file_specification, int latest, const Marker& marker, std::string* aside,
                       StoreProgress& progress) {
    // Generation 1 is only moved aside: it is erased once the new generation
    // has its name, so that a failure until then can put everything back,
    // and its name says how, should the run be stopped on the way.
    std::string oldest = generation_file_name(file_specification, 1);
    progress.erasing(oldest);
    error_number = 0;
    if (move_aside(oldest.c_str(), marker_tag(marker), aside) != 0) return -1;

    // Ascending, so each rename goes to the number just freed; rename_file
    // never replaces a name, so no generation can be renamed onto another.
    for (int number = 2; number <= latest; ++number) {
        error_number = 0;
        std::string lower = generation_file_name(file_specification, number - 1);
        std::string current = generation_file_name(file_specification, number);
        progress.renaming(current, lower);
        if (rename_file(current.c_str(), lower.c_str()) != 0) {
            int kept_number = error_number;
            int kept_code = system_return_code;
            put_back_rotation(file_specification, number - 1, *aside);
            error_number = kept_number;
            system_return_code = kept_code;
            return -1;
        }
    }
    return 0;
}

// Gives the prepared generation its name, never replacing an existing file
// of that name, and closes it: 0; or -1 with the error number of the
// failure and the new generation discarded.
int publish_generation(int generation) {
    if (link_new_file(generation) != 0) {
        discard_new_file(generation);
        return -1;
    }
    // The data was flushed before the link: a close that fails now cannot
    // take anything from the named, complete generation.
    close_file(generation);
    return 0;
}

// Takes back what a failure left: the rotation, and a restore's empty
// marker. Keeps the error number of the failure.
void undo_after_failure(const char* file_specification, int number, bool at_limit, const std::string& marker) {
    int kept_number = error_number;
    int kept_code = system_return_code;
    if (at_limit) put_back_rotation(file_specification, number, marker);
    else if (!marker.empty()) erase_file(marker.c_str());
    error_number = kept_number;
    system_return_code = kept_code;
}

// The steps of write_new_generation, with the marker's facts given: the
// marker is erased at the end unless it is a restore's, whose name then
// goes in `kept_marker`.
Writing write_marked(const char* file_specification, int number, bool at_limit, int limit, StoreProgress& progress,
                     Marker marker, std::string* kept_marker) {
    if (!at_limit) progress.backing_up(number);
    int generation = -1;
    Writing prepared = prepare_generation(file_specification, number, limit, &generation);
    if (prepared != Writing::WRITTEN && prepared != Writing::WRITTEN_UNRECORDED) {
        if (at_limit && prepared != Writing::INTERRUPTED) progress.backing_up(number);
        return prepared;
    }
    // The record's failure, told once the generation has its name.
    int unrecorded_number = error_number;
    int unrecorded_code = system_return_code;
    marker.count = number;
    marker.prepared = file_number_of(generation);
    marker.kind = at_limit ? 'r' : 'a';
    std::string aside;
    if (at_limit && rotate_generations(file_specification, number, marker, &aside, progress) != 0) {
        discard_new_file(generation);
        return Writing::NOT_ROTATED;
    }
    bool restoring = marker.restored != 0;
    if (!at_limit && restoring &&
        create_empty_temporary(generation_file_name(file_specification, 1).c_str(), marker_tag(marker), &aside) != 0) {
        discard_new_file(generation);
        return Writing::NOT_NAMED;
    }
    if (at_limit) progress.backing_up(number);
    if (publish_generation(generation) != 0) {
        undo_after_failure(file_specification, number, at_limit, aside);
        return Writing::NOT_NAMED;
    }
    if (restoring) {
        *kept_marker = aside;
    } else if (at_limit) {
        erase_file(aside.c_str());
    }
    if (prepared == Writing::WRITTEN_UNRECORDED) {
        error_number = unrecorded_number;
        system_return_code = unrecorded_code;
    }
    return prepared;
}

}  // namespace

int put_back_rotation(const char* file_specification, int moved, const std::string& aside) {
    for (int number = moved; number >= 2; --number) {
        std::string lower = generation_file_name(file_specification, number - 1);
        std::string current = generation_file_name(file_specification, number);
        if (rename_file(lower.c_str(), current.c_str()) != 0) return -1;
    }
    return rename_file(aside.c_str(), generation_file_name(file_specification, 1).c_str()) == 0 ? 0 : -1;
}

int number_for_new_generation(const char* file_specification, int latest, int limit, bool* at_limit) {
    // A long stem rotates within the numbers whose names fit; where not even
    // generation 1's fits, the creation of the copy says so.
    limit = std::max(1, std::min(limit, highest_fitting_generation(file_specification)));
    *at_limit = latest >= limit;
    return *at_limit ? latest : latest + 1;
}

Writing write_new_generation(const char* file_specification, int number, bool at_limit, int limit,
                             StoreProgress& progress) {
    return write_marked(file_specification, number, at_limit, limit, progress, Marker(), nullptr);
}

Writing write_generation_for_restore(const char* file_specification, int number, bool at_limit, int limit,
                                     StoreProgress& progress, int restored, unsigned long long placed,
                                     std::string* marker) {
    Marker facts;
    facts.restored = restored;
    facts.placed = placed;
    return write_marked(file_specification, number, at_limit, limit, progress, facts, marker);
}
