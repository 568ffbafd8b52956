#include "platform/temporary_names.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>

#include "platform/file_services.h"
#include "platform/paths.h"

namespace {

const char TEMPORARY_MARK[] = ".keepgen-";
constexpr std::size_t MARK_LENGTH = sizeof TEMPORARY_MARK - 1;
constexpr std::size_t SUFFIX_LENGTH = 6;

bool is_tag_character(char character) {
    return (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9') || character == '-';
}

// Where a temporary name's own part has its mark, and so where NAME ends:
// the part must be ".NAME.keepgen-[TAG-]XXXXXX". npos when it is no such
// name.
std::size_t mark_of(const std::string& base) {
    if (base.size() < 1 + 1 + MARK_LENGTH + SUFFIX_LENGTH || base[0] != '.') return std::string::npos;
    if (!std::all_of(base.end() - SUFFIX_LENGTH, base.end(),
                     [](char character) { return std::isalnum(static_cast<unsigned char>(character)) != 0; })) {
        return std::string::npos;
    }
    std::size_t mark = base.rfind(TEMPORARY_MARK, base.size() - SUFFIX_LENGTH - MARK_LENGTH);
    if (mark == std::string::npos || mark < 2) return std::string::npos;
    std::size_t tag_start = mark + MARK_LENGTH;
    std::size_t tag_end = base.size() - SUFFIX_LENGTH;
    if (tag_start == tag_end) return mark;  // no tag
    // A tag ends with the '-' before the suffix and holds its own characters only.
    if (tag_end - tag_start < 2 || base[tag_end - 1] != '-') return std::string::npos;
    if (!std::all_of(base.begin() + static_cast<std::ptrdiff_t>(tag_start),
                     base.begin() + static_cast<std::ptrdiff_t>(tag_end - 1), is_tag_character)) {
        return std::string::npos;
    }
    return mark;
}

}  // namespace

// The suffix need not be unpredictable: every use creates or renames
// without replacing, and simply tries another name when this one is taken.
std::string owner_hash(const std::string& owner) {
    // FNV-1a, 32 bits, of the name as the file system compares it: enough
    // to keep the sets of one folder apart.
    std::uint32_t hash = 2166136261u;
    for (unsigned char byte : name_as_compared(owner)) hash = (hash ^ byte) * 16777619u;
    char text[9];
    static const char digits[] = "0123456789abcdef";
    for (int index = 7; index >= 0; --index, hash >>= 4) text[index] = digits[hash & 0xf];
    text[8] = '\0';
    return text;
}

std::string temporary_name_for(const std::string& name, const std::string& tag, std::size_t longest,
                               const std::string& owner) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Differs between processes started together: the clock's ticks and,
    // with address space layout randomisation, where this variable lies.
    static std::uint64_t state = static_cast<std::uint64_t>(
                                     std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                 reinterpret_cast<std::uintptr_t>(&state);
    std::size_t folder_length = folder_part_length(name);
    std::string folder = name.substr(0, folder_length);
    std::string base = name.substr(folder_length);
    std::string tail = tag.empty() ? "" : tag + "-";
    // Counted as the file system counts a name (name_length: bytes on
    // Linux, UTF-16 units on Windows), so that a temporary name is never
    // cut shorter than the name it stands for.
    std::size_t fixed = 1 + MARK_LENGTH + tail.size() + SUFFIX_LENGTH;
    std::size_t room = longest > fixed + 1 ? longest - fixed : 1;
    if (name_length(base) > room) {
        // Cut short: the owner's hash tells whose it is.
        tail += "h" + owner_hash(owner.empty() ? base : owner) + "-";
        fixed = 1 + MARK_LENGTH + tail.size() + SUFFIX_LENGTH;
        room = longest > fixed + 1 ? longest - fixed : 1;
        while (name_length(base) > room) base.pop_back();
    }
    std::string temporary = folder + "." + base + TEMPORARY_MARK + tail;
    for (std::size_t index = 0; index < SUFFIX_LENGTH; ++index) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        temporary += letters[(state >> 33) % (sizeof letters - 1)];
    }
    return temporary;
}

NameTry make_under_temporary_name(const std::string& name, const std::string& tag, std::size_t longest,
                                  const std::function<NameTry(const std::string&)>& attempt, std::string* made,
                                  const std::string& owner) {
    constexpr int TRIES = 100;
    for (int tried = 0; tried < TRIES; ++tried) {
        std::string temporary = temporary_name_for(name, tag, longest, owner);
        NameTry outcome = attempt(temporary);
        if (outcome == NameTry::MADE) *made = temporary;
        if (outcome != NameTry::TAKEN) return outcome;
    }
    return NameTry::TAKEN;
}

bool is_temporary_name(const char* path) { return mark_of(own_name_of(path)) != std::string::npos; }

bool read_temporary_name(const std::string& path, TemporaryName* read) {
    std::string base = own_name_of(path);
    std::size_t mark = mark_of(base);
    if (mark == std::string::npos) return false;
    std::size_t tag_start = mark + MARK_LENGTH;
    std::size_t tag_end = base.size() - SUFFIX_LENGTH;
    TemporaryName found;
    found.name = base.substr(1, mark - 1);
    found.tag = tag_start == tag_end ? "" : base.substr(tag_start, tag_end - 1 - tag_start);
    // The hash of a cut name is the tag's last field: "h" and 8 digits.
    std::size_t field = found.tag.size() >= 9 ? found.tag.size() - 9 : std::string::npos;
    if (field != std::string::npos && found.tag[field] == 'h' && (field == 0 || found.tag[field - 1] == '-') &&
        found.tag.find_first_not_of("0123456789abcdef", field + 1) == std::string::npos) {
        found.cut = found.tag.substr(field + 1);
        found.tag.erase(field == 0 ? 0 : field - 1);
    }
    *read = found;
    return true;
}
