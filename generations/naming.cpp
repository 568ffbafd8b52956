#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "generations/folder.h"
#include "generations/generations.h"
#include "platform/file_services.h"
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
    // Built by hand: every file's discovery asks for names, and snprintf
    // was most of the cost of one.
    static const char digits[] = "0123456789abcdef";
    char suffix[16] = {'.', 'B'};
    char reversed[8];
    std::size_t count = 0;
    unsigned value = static_cast<unsigned>(number);
    do {
        reversed[count++] = digits[value & 0xf];
        value >>= 4;
    } while (value != 0 && count < sizeof reversed);
    for (std::size_t at = 0; at < count; ++at) suffix[2 + at] = reversed[count - 1 - at];
    return std::string(suffix, 2 + count);
}

std::string generation_file_name(const char* file_specification, int number) {
    return generation_stem(file_specification) + generation_suffix(number);
}

std::string generations_folder_of(const char* file_specification) {
    return folder_named_by(folder_part_of(file_specification));
}

int generation_number_of(const std::string& file_name, const std::string& set, bool exactly) {
    // Compared as they are where the folder compares names exactly: asked
    // for every file of a run, a copy of each costs more than the rest.
    std::string compared_name, compared_set;
    const std::string& name = exactly ? file_name : (compared_name = name_as_compared(file_name, false));
    const std::string& stem = exactly ? set : (compared_set = name_as_compared(set, false));
    if (name.size() < stem.size() + 3 || name.size() > stem.size() + 4) return 0;
    if (name.compare(0, stem.size(), stem) != 0 || name.compare(stem.size(), 2, name_as_compared(".B", exactly)) != 0) return 0;
    std::string digits = name.substr(stem.size() + 2);
    if (digits[0] == '0' || digits.find_first_not_of(name_as_compared("0123456789abcdef", exactly)) != std::string::npos) {
        return 0;
    }
    return static_cast<int>(std::strtol(file_name.c_str() + set.size() + 2, nullptr, 16));
}

GenerationSet stem_set_of(const char* file_specification) {
    GenerationSet set;
    std::string stem = generation_stem(file_specification);
    set.folder_part = folder_part_of(file_specification);
    set.name = stem.substr(set.folder_part.size());
    return set;
}

std::string set_identity(const GenerationFolder& held, const GenerationSet& set) {
    const FolderState& folder = held.state();
    std::string identity;
    if (folder.handle >= 0) {
        // Twenty digits hold any 64-bit number.
        char where[20 + 1 + 20];
        char* end = std::to_chars(where, where + 20, folder.look.device).ptr;
        *end++ = ':';
        end = std::to_chars(end, end + 20, folder.look.number).ptr;
        identity.reserve(static_cast<std::size_t>(end - where) + 1 + set.name.size());
        identity.assign(where, end);
    } else {
        identity.append("name ").append(folder.name);
    }
    identity += '/';
    identity += folder.exact_names ? set.name : name_as_compared(set.name, false);
    return identity;
}

std::string set_identity_of(const char* file_specification) {
    GenerationFolder held;
    open_generation_folder(held, file_specification);
    return set_identity(held, stem_set_of(file_specification));
}

namespace {

// Whether the file's own name is that of a generation of another file's
// whole-name set ("issue.net.B1"): the name of a file of the folder, ".B"
// and a number, and that generation records that file.
bool is_whole_name_generation(const FolderState& folder, const FileAtHand& file) {
    // Such a name ends in ".B" and one or two digits: only its last four
    // characters can hold the mark.
    std::size_t tail = file.own_name.size() > 4 ? file.own_name.size() - 4 : 0;
    std::size_t found = std::string_view(file.own_name).substr(tail).rfind(".B");
    if (found == std::string_view::npos || tail + found == 0) return false;
    std::size_t mark = tail + found;
    std::string whole = file.own_name.substr(0, mark);
    bool possible = false;
    whole_name_set_of(whole.c_str(), &possible);
    bool exactly = folder.exact_names;
    if (!possible || generation_number_of(file.own_name, whole, exactly) == 0) return false;
    KeptError kept;
    Opened generation = open_at(folder.handle, file.own_name, Opening::GENERATION);
    bool records_it = generation.handle >= 0 && name_as_compared(recorded_owner_name(generation.handle), exactly) ==
                                                    name_as_compared(whole, exactly);
    if (generation.handle >= 0) close_file(generation.handle);
    kept.restore();
    return records_it;
}

}  // namespace

bool is_one_of_its_generations(GenerationFolder& held, const FileAtHand& file, const GenerationSet& set) {
    bool exactly = held.state().exact_names;
    if (generation_number_of(file.own_name, set.name, exactly) != 0) return true;
    if (is_whole_name_generation(held.state(), file)) return true;
    // Only a link, or a file with more than one name, can be a generation
    // under another name.
    if (!file.through_link && file.look.links < 2) return false;
    if (file.look.kind == EntryKind::MISSING) return false;
    const FolderState& folder = held.state();
    for (int number = 1; number <= MAX_GENERATION; ++number) {
        Look generation;
        if (look_at(folder.handle, set.generation(number), &generation) != 0) break;
        if (generation.same_file_as(file.look)) return true;
    }
    return false;
}

int highest_fitting_generation(const GenerationFolder& held, const GenerationSet& set) {
    std::size_t own_length = name_length(set.name);
    std::size_t longest = held.state().longest;
    // ".B" and one hexadecimal digit up to 15, two up to 255.
    if (own_length + 3 > longest) return 0;
    if (own_length + 4 > longest) return 0xf;
    return MAX_GENERATION;
}

GenerationSet whole_name_set_of(const char* file_specification, bool* possible) {
    GenerationSet set = stem_set_of(file_specification);
    std::string own = own_name_of(file_specification);
    *possible = set.name != own;
    set.name = own;
    set.whole_name = true;
    return set;
}
