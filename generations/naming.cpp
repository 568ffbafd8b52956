#include <charconv>
#include <cstdint>
#include <functional>
#include <string_view>

#include "generations/folder.h"
#include "generations/generations.h"
#include "platform/file_services.h"
#include "platform/paths.h"

namespace {

// The length of the stem's path: up to the first '.' of the file's own name
// after its leading dots, or the whole path.
std::size_t stem_length(std::string_view file_specification, std::size_t folder_length) {
    // The stem comes from the file's own name: a '.' in a folder name, or in
    // the "./" before a relative name, must not send generations elsewhere.
    std::size_t scan = folder_length;
    // A hidden file's leading dots stay in the stem.
    while (scan < file_specification.size() && file_specification[scan] == '.') ++scan;
    std::size_t dot = file_specification.find('.', scan);
    return dot != std::string_view::npos ? dot : file_specification.size();
}

}  // namespace

std::string generation_stem(const char* file_specification) {
    std::string_view specification(file_specification);
    return std::string(specification.substr(0, stem_length(specification, folder_part_length(specification))));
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
    // Compared as the folder compares names. Where that is exactly, as they
    // are: asked for every file of a run, a copy of each costs more than the
    // rest.
    std::string_view name = file_name, stem = set, mark = ".B", digits = "0123456789abcdef";
    std::string compared_name, compared_stem, compared_mark, compared_digits;
    if (!exactly) {
        name = compared_name = name_as_compared(file_name, false);
        stem = compared_stem = name_as_compared(set, false);
        mark = compared_mark = name_as_compared(".B", false);
        digits = compared_digits = name_as_compared("0123456789abcdef", false);
    }
    std::size_t first = stem.size() + mark.size();
    if (name.size() < first + 1 || name.size() > first + 2) return 0;
    if (name.substr(0, stem.size()) != stem || name.substr(stem.size(), mark.size()) != mark) return 0;
    if (name[first] == digits[0]) return 0;  // "x.B01" is no generation's name
    int number = 0;
    for (char digit : name.substr(first)) {
        std::size_t value = digits.find(digit);
        if (value == std::string_view::npos) return 0;
        number = number * 16 + static_cast<int>(value);
    }
    return number;
}

GenerationSet stem_set_of(const char* file_specification) {
    GenerationSet set;
    std::string_view specification(file_specification);
    std::size_t folder_length = folder_part_length(specification);
    set.folder_part.assign(specification.data(), folder_length);
    set.name.assign(specification.substr(folder_length, stem_length(specification, folder_length) - folder_length));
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
        identity.append("name ").append(held_folder_name(held));
    }
    identity += '/';
    identity += folder.exact_names ? set.name : name_as_compared(set.name, false);
    return identity;
}

std::size_t set_identity_hash(const GenerationFolder& held, const GenerationSet& set) {
    const FolderState& folder = held.state();
    if (folder.handle < 0) return std::hash<std::string>()(set_identity(held, set));
    std::uint64_t value = folder.exact_names ? std::hash<std::string_view>()(set.name)
                                             : std::hash<std::string>()(name_as_compared(set.name, false));
    value ^= folder.look.device * 0x9e3779b97f4a7c15ULL;
    value ^= folder.look.number * 0xc2b2ae3d27d4eb4fULL;
    // splitmix64's finish, so that the high bits, which choose a slot of
    // the run's table, depend on every bit of the parts.
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(value ^ (value >> 31));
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
