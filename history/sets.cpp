#include <string>
#include <vector>

#include "generations/generations.h"
#include "history/history.h"
#include "platform/console.h"
#include "platform/file_services.h"
#include "platform/history_services.h"
#include "platform/paths.h"

namespace {

// The regular files of the folder with the file's stem, the file itself left out.
std::vector<std::string> files_of_the_stem(const std::string& file) {
    SetListing listing;
    std::vector<std::string> files;
    if (list_generation_set(file.c_str(), &listing) != 0) return files;
    for (const std::string& other : listing.sharing) {
        if (entry_kind(other.c_str()) == EntryKind::REGULAR_FILE) files.push_back(other);
    }
    return files;
}

}  // namespace

bool names_a_generation(const std::string& name, std::string* told) {
    std::string stem = generation_stem(name.c_str());
    int number = generation_number_of(own_name_of(name), own_name_of(stem));
    if (number == 0) return false;
    std::string owner = recorded_owner_name(name.c_str(), number);
    std::string whose;
    if (!owner.empty()) {
        whose = shown_name(folder_part_of(stem) + owner);
    } else {
        std::vector<std::string> files = files_of_the_stem(name);
        whose = files.size() == 1 ? shown_name(files[0])
                : files.empty()   ? "the set of " + shown_name(stem)
                                  : "the set of " + shown_name(stem) + ", shared by " + sharing_told(files);
    }
    *told = shown_name(name) + " is generation " + std::to_string(number) + " of " + whose;
    return true;
}

std::string not_the_files(int number, const std::string& file) {
    SetOwner owner = owner_of_set(file.c_str(), number);
    if (owner.kind != SetOwner::ANOTHER_FILE) return "";
    return "generation " + std::to_string(number) + " of " + shown_name(file) + "'s set is a copy of " +
           shown_name(owner.name) + ", another file: it is not " + shown_name(file) + "'s to show or restore";
}

std::vector<std::string> sharing_without_owner(int number, const std::string& file) {
    if (!recorded_owner_name(file.c_str(), number).empty()) return {};
    return files_of_the_stem(file);
}

std::string sharing_told(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t index = 0; index < names.size(); ++index) {
        text += (index == 0 ? "" : index + 1 == names.size() ? " and " : ", ") + shown_name(names[index]);
    }
    return text;
}

int recorded_limit_of(const std::string& file) {
    int latest = 0;
    if (count_generations(file.c_str(), &latest) != 0 || latest == 0) return 0;
    return recorded_limit(file.c_str(), latest);
}
