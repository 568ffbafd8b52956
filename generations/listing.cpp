#include <algorithm>

#include "generations/folder.h"
#include "generations/generations.h"
#include "generations/markers.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/temporary_names.h"

namespace {

// The names in the folder of the file's generations, from the held handle
// where the store holds it: 0, or -1.
int names_in_folder_of(const char* file_specification, std::vector<std::string>* names) {
    int folder = held_folder_of(file_specification);
    bool own = folder < 0;
    if (own) folder = open_folder(generations_folder_of(file_specification).c_str());
    if (folder < 0) return -1;
    int read = read_folder(folder, [&](const FolderEntry& entry) { names->push_back(entry.name); });
    if (own) close_keeping_error(folder);
    return read;
}

// What a temporary file of the set is, from its tag.
Leftover leftover_at(const std::string& path) {
    Leftover leftover;
    leftover.path = path;
    std::string tag = temporary_tag_of(path);
    Marker marker;
    if (tag == NEW_FILE_TAG) {
        leftover.kind = Leftover::UNFINISHED_COPY;
    } else if (marker_from_tag(tag, &marker)) {
        leftover.kind = marker.restored == 0  ? Leftover::ROTATION_MARKER
                        : marker.kind == 'r' ? Leftover::RESTORE_MARKER
                                             : Leftover::RESTORE_PLACEHOLDER;
        leftover.count = marker.count;
        leftover.restored = marker.restored;
    }
    return leftover;
}

}  // namespace

int list_generation_set(const char* file_specification, SetListing* listing) {
    std::string stem = generation_stem(file_specification);
    std::size_t folder_length = folder_part_length(stem);
    std::string folder_part = stem.substr(0, folder_length);
    std::string own_stem = stem.substr(folder_length);
    std::vector<std::string> names;
    if (names_in_folder_of(file_specification, &names) != 0) return -1;
    std::sort(names.begin(), names.end());
    std::string own_file = name_as_compared(own_name_of(file_specification));
    std::string compared_stem = name_as_compared(stem);
    for (const std::string& name : names) {
        std::string path = folder_part + name;
        if (int number = generation_number_of(name, own_stem); number != 0) {
            listing->generations[number] = path;
        } else if (is_temporary_name(path.c_str())) {
            if (temporary_of_set(path, file_specification)) listing->leftovers.push_back(leftover_at(path));
        } else if (name_as_compared(name) != own_file && name_as_compared(generation_stem(path.c_str())) == compared_stem) {
            listing->sharing.push_back(path);
        }
    }
    return 0;
}

int latest_listed(const std::map<int, std::string>& generations) {
    int latest = 0;
    while (latest < MAX_GENERATION && generations.count(latest + 1) != 0) ++latest;
    return latest;
}

int list_folder_sets(const std::string& folder, std::vector<FolderSet>* sets) {
    std::string folder_part = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    // Locked as the folder of a file in it.
    std::string any_file = folder_part + "x";
    StoreProgress quiet;
    int locked = lock_generation_folder(any_file.c_str(), LockMode::SHARED, quiet);
    std::vector<std::string> names;
    int read = names_in_folder_of(any_file.c_str(), &names);
    unlock_generation_folder(locked);
    if (read != 0) return -1;
    std::sort(names.begin(), names.end());
    std::map<std::string, FolderSet> by_stem;
    for (const std::string& name : names) {
        std::string path = folder_part + name;
        if (is_temporary_name(path.c_str())) {
            std::string stem = generation_stem(temporary_owner_of(path).c_str());
            by_stem[name_as_compared(stem)].leftovers.push_back(leftover_at(path));
            continue;
        }
        std::string stem = generation_stem(name.c_str());
        FolderSet& set = by_stem[name_as_compared(stem)];
        set.stem = stem;
        if (int number = generation_number_of(name, stem); number != 0) {
            set.generations[number] = path;
        } else {
            set.files.push_back(name);
        }
    }
    for (auto& [key, set] : by_stem) {
        if (set.generations.empty() && set.leftovers.empty()) continue;
        if (set.stem.empty() && !set.leftovers.empty()) set.stem = generation_stem(temporary_owner_of(set.leftovers[0].path).c_str());
        sets->push_back(std::move(set));
    }
    return 0;
}
