#include <algorithm>
#include <cstdio>
#include <ctime>

#include "generations/generations.h"
#include "history/history.h"
#include "platform/console.h"
#include "platform/file_services.h"
#include "platform/history_services.h"
#include "platform/paths.h"

namespace {

std::string local_time(long long seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts = {};
    char text[40] = "";
    if (localtime_r(&when, &parts) != nullptr) (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &parts);
    return text;
}

// "B1", "Ba": the number as a generation's name ends with it.
std::string number_in_name(int number) { return generation_suffix(number).substr(1); }

// One line of the listing for generation `number` at `path`: what stands
// there, and for a generation its size, time, whether it equals the file,
// the file it came from where that is another, and the limit it was kept
// with.
void list_generation(const std::string& file, int number, const std::string& path, bool beyond_gap) {
    std::string mark;
    switch (entry_kind(path.c_str())) {
    case EntryKind::SYMBOLIC_LINK: mark = "a symbolic link, never followed"; break;
    case EntryKind::FOLDER: mark = "a folder, not a generation"; break;
    case EntryKind::OTHER: mark = "not a regular file"; break;
    case EntryKind::MISSING: mark = "gone while listed"; break;
    case EntryKind::REGULAR_FILE: break;
    }
    if (!mark.empty()) {
        std::printf("  %3d  %-4s  %s\n", number, number_in_name(number).c_str(), mark.c_str());
        return;
    }
    long long size = 0;
    long long modified = 0;
    entry_size_and_time(path.c_str(), &size, &modified);
    std::string notes;
    if (compare_with_generation(file.c_str(), number) == Comparison::SAME) notes += "  same as the file";
    if (beyond_gap) notes += "  beyond a gap: keepgen does not count it";
    std::string owner = recorded_owner_name(file.c_str(), number);
    if (!owner.empty() && name_as_compared(owner) != name_as_compared(own_name_of(file))) {
        notes += "  from " + shown_name(owner);
    }
    if (int limit = recorded_limit(file.c_str(), number); limit != 0) notes += "  limit " + std::to_string(limit);
    std::printf("  %3d  %-4s %12lld  %s%s\n", number, number_in_name(number).c_str(), size,
                local_time(modified).c_str(), notes.c_str());
}

// What a leftover of an interrupted run holds, and what becomes of it.
std::string leftover_told(const Leftover& leftover) {
    const std::string next_run = "the next keepgen run on the file";
    switch (leftover.kind) {
    case Leftover::ROTATION_MARKER:
        return "generation 1 of " + std::to_string(leftover.count) + ", moved aside by an interrupted rotation; " +
               next_run + " puts it back, or erases it if the rotation was complete";
    case Leftover::RESTORE_MARKER:
        return "generation 1, moved aside by an interrupted restore of generation " + std::to_string(leftover.restored) +
               "; " + next_run + ", or the same restore, puts it right";
    case Leftover::RESTORE_PLACEHOLDER:
        return "marks an interrupted restore of generation " + std::to_string(leftover.restored) + "; " + next_run +
               ", or the same restore, puts it right";
    case Leftover::UNFINISHED_COPY:
        return "an unfinished copy of an interrupted run, never a generation; " + next_run + " removes it";
    case Leftover::UNKNOWN:
        break;
    }
    return "left by an interrupted run of an earlier keepgen: it may hold the only copy of a generation, and keepgen "
           "leaves it and the set alone until it is looked at and moved away";
}

// Lists one file; true when it has at least one generation.
bool list_file(const std::string& file, bool* failed) {
    StoreProgress quiet;
    int folder = lock_generation_folder(file.c_str(), LockMode::SHARED, quiet);
    SetListing listing;
    bool read = list_generation_set(file.c_str(), &listing) == 0;
    if (!read) {
        complain("cannot list the folder of " + shown_name(file) + ": it " + reason_for(error_number));
        *failed = true;
        unlock_generation_folder(folder);
        return false;
    }
    bool there = entry_kind(file.c_str()) != EntryKind::MISSING;
    if (!there && listing.generations.empty() && listing.leftovers.empty()) {
        complain(shown_name(file) + " does not exist");
        unlock_generation_folder(folder);
        return false;
    }
    std::printf("%s\n", shown_name(file).c_str());
    if (!there) std::printf("  the file does not exist\n");
    int counted = latest_listed(listing.generations);
    bool any = false;
    for (const auto& [number, path] : listing.generations) {
        list_generation(file, number, path, number > counted);
        any = any || entry_kind(path.c_str()) == EntryKind::REGULAR_FILE;
    }
    if (listing.generations.empty()) std::printf("  no generations\n");
    for (const std::string& other : listing.sharing) {
        std::printf("  shares its generations with %s\n", shown_name(other).c_str());
    }
    for (const Leftover& leftover : listing.leftovers) {
        std::printf("  %s: %s\n", shown_name(leftover.path).c_str(), leftover_told(leftover).c_str());
    }
    unlock_generation_folder(folder);
    return any;
}

// One line for a file of a folder's set: how many generations it has, the
// newest one's time, and whether the file equals it.
void list_set_file(const std::string& path, const std::string& shown, const FolderSet& set) {
    int latest = latest_listed(set.generations);
    std::string line = "  " + shown + "  " + std::to_string(latest) + (latest == 1 ? " generation" : " generations");
    if (latest >= 1) {
        long long size = 0;
        long long modified = 0;
        entry_size_and_time(set.generations.at(latest).c_str(), &size, &modified);
        line += ", the newest of " + local_time(modified);
        EntryKind kind = entry_kind(path.c_str());
        if (kind == EntryKind::MISSING) line += ", the file does not exist";
        else line += compare_with_generation(path.c_str(), latest) == Comparison::SAME ? ", same as the file"
                                                                                      : ", the file has changed since";
    }
    std::printf("%s\n", line.c_str());
}

// Each file of the folder that has generations, a line each.
bool list_folder(const std::string& folder, bool* failed) {
    std::vector<FolderSet> sets;
    if (list_folder_sets(folder, &sets) != 0) {
        complain("cannot list " + shown_name(folder) + ": it " + reason_for(error_number));
        *failed = true;
        return false;
    }
    std::string folder_part = folder.back() == '/' ? folder : folder + "/";
    std::printf("%s\n", shown_name(folder_part).c_str());
    bool any = false;
    for (const FolderSet& set : sets) {
        any = any || !set.generations.empty();
        // Whose the set is: the file recorded on its newest generation.
        int latest = latest_listed(set.generations);
        std::string owner = latest >= 1 ? recorded_owner_name((folder_part + set.stem).c_str(), latest) : "";
        if (set.files.empty()) {
            std::string name = owner.empty() ? set.stem : owner;
            list_set_file(folder_part + name, shown_name(name), set);
        }
        for (const std::string& name : set.files) {
            bool others_set = !owner.empty() && name_as_compared(owner) != name_as_compared(name) &&
                              std::find(set.files.begin(), set.files.end(), owner) != set.files.end();
            if (others_set) {
                std::printf("  %s  shares its generations with %s, whose they are\n", shown_name(name).c_str(),
                            shown_name(owner).c_str());
            } else {
                list_set_file(folder_part + name, shown_name(name), set);
                if (owner.empty() && set.files.size() > 1) std::printf("    shares its generations with the others of its stem\n");
            }
        }
        // Named as the files are, within the folder of the heading.
        for (const Leftover& leftover : set.leftovers) {
            std::printf("    %s: %s\n", shown_name(own_name_of(leftover.path)).c_str(), leftover_told(leftover).c_str());
        }
    }
    if (sets.empty()) std::printf("  no file here has generations\n");
    return any;
}

}  // namespace

int list_files(const std::vector<std::string>& files) {
    bool any = false;
    bool failed = false;
    for (const std::string& file : files) {
        std::string told;
        EntryKind kind = entry_kind(file.c_str());
        if (kind == EntryKind::FOLDER || (kind == EntryKind::SYMBOLIC_LINK && is_folder(file.c_str()))) {
            any = list_folder(file, &failed) || any;
        } else if (names_a_generation(file, &told)) {
            // Not a file with a history of its own.
            std::printf("%s\n", told.c_str());
            any = true;
        } else {
            any = list_file(file, &failed) || any;
        }
    }
    if (std::fflush(stdout) != 0 || failed) return HISTORY_ERROR;
    return any ? HISTORY_DONE : HISTORY_NONE_FOUND;
}
