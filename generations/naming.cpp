#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "generations/generations.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/paths.h"

std::string generation_stem(const char* file_specification) {
    // The stem comes from the file's own name: a '.' in a folder name, or in
    // the "./" before a relative name, must not send generations elsewhere.
    const char* name = file_specification + folder_part_length(file_specification);
    const char* scan = name;
    while (*scan == '.') ++scan;  // a hidden file's leading dots stay in the stem
    const char* dot = std::strchr(scan, '.');
    std::size_t length = dot != nullptr ? static_cast<std::size_t>(dot - file_specification)
                                        : std::strlen(file_specification);
    return std::string(file_specification, length);
}

std::string generation_suffix(int number) {
    char suffix[16];
    int length = std::snprintf(suffix, sizeof suffix, ".B%x", static_cast<unsigned>(number));
    return std::string(suffix, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::string generation_file_name(const char* file_specification, int number) {
    return generation_stem(file_specification) + generation_suffix(number);
}

namespace {

// The folder that holds the stem's generations.
std::string generation_folder(const std::string& stem) {
    return folder_named_by(folder_part_of(stem));
}

// The name of a generation of the stem: ".B" and 1 to 255 in lower-case
// hexadecimal without a leading zero, as the file system compares names.
bool is_generation_name_of(const std::string& file_name, const std::string& file_stem) {
    std::string name = name_as_compared(file_name);
    std::string stem = name_as_compared(file_stem);
    if (name.size() < stem.size() + 3 || name.size() > stem.size() + 4) return false;
    if (name.compare(0, stem.size(), stem) != 0 || name.compare(stem.size(), 2, name_as_compared(".B")) != 0) {
        return false;
    }
    std::string digits = name.substr(stem.size() + 2);
    return digits[0] != '0' && digits.find_first_not_of(name_as_compared("0123456789abcdef")) == std::string::npos;
}

}  // namespace

std::string generations_folder_of(const char* file_specification) {
    return generation_folder(generation_stem(file_specification));
}

int generation_number_of(const std::string& name, const std::string& stem) {
    if (!is_generation_name_of(name, stem)) return 0;
    return static_cast<int>(std::strtol(name.c_str() + stem.size() + 2, nullptr, 16));
}

bool is_one_of_its_generations(const char* file_specification) {
    std::string stem = generation_stem(file_specification);
    if (is_generation_name_of(file_specification, stem)) return true;
    // Only a link, or a file with more than one name, can be a generation
    // under another name.
    if (is_single_named_file(file_specification)) return false;
    std::string file = file_identity(file_specification, true);
    if (file.empty()) return false;
    for (int number = 1; number <= MAX_GENERATION; ++number) {
        std::string generation = file_identity(generation_file_name(file_specification, number).c_str(), false);
        if (generation.empty()) break;
        if (generation == file) return true;
    }
    return false;
}

std::string generation_set_of(const char* file_specification) {
    std::string stem = generation_stem(file_specification);
    std::string folder = generation_folder(stem);
    // Asked once for the files of one folder that follow each other.
    static std::string asked_folder;
    static std::string asked_identity;
    if (folder != asked_folder) {
        asked_identity = file_identity(folder.c_str(), true);
        asked_folder = folder;
    }
    std::string identity = asked_identity;
    return (identity.empty() ? "name " + folder : identity) + "/" + name_as_compared(own_name_of(stem));
}

int highest_fitting_generation(const char* file_specification) {
    std::string stem = generation_stem(file_specification);
    std::size_t own_length = name_length(own_name_of(stem));
    std::size_t longest = longest_name_in(generation_folder(stem).c_str());
    // ".B" and one hexadecimal digit up to 15, two up to 255.
    if (own_length + 3 > longest) return 0;
    if (own_length + 4 > longest) return 0xf;
    return MAX_GENERATION;
}
