#include "platform/temporary_names.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>

#include "platform/file_services.h"
#include "platform/paths.h"

namespace {

const char TEMPORARY_MARK[] = ".keepgen-";
constexpr std::size_t TEMPORARY_SUFFIX_LENGTH = 6;
constexpr std::size_t LONGEST_NAME = 255;

}  // namespace

// A temporary hidden name beside `name`: ".NAME.keepgen-XXXXXX", with NAME cut
// short where the whole would not fit a file name. The suffix need not be
// unpredictable: every use creates or renames without replacing, and
// simply tries another name when this one is taken.
std::string temporary_name_for(const std::string& name) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Differs between processes started together: the clock's ticks and,
    // with address space layout randomisation, where this variable lies.
    static std::uint64_t state = static_cast<std::uint64_t>(
                                     std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                 reinterpret_cast<std::uintptr_t>(&state);
    std::size_t folder_length = folder_part_length(name);
    std::string folder = name.substr(0, folder_length);
    std::string base = name.substr(folder_length);
    std::size_t room = LONGEST_NAME - 1 - (sizeof TEMPORARY_MARK - 1) - TEMPORARY_SUFFIX_LENGTH;
    if (base.size() > room) base.resize(room);
    std::string temporary = folder + "." + base + TEMPORARY_MARK;
    for (std::size_t index = 0; index < TEMPORARY_SUFFIX_LENGTH; ++index) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        temporary += letters[(state >> 33) % (sizeof letters - 1)];
    }
    return temporary;
}

bool is_temporary_name(const char* path) {
    std::string base = path + folder_part_length(path);
    std::size_t mark_length = sizeof TEMPORARY_MARK - 1;
    std::size_t tail = mark_length + TEMPORARY_SUFFIX_LENGTH;
    if (base.size() < 1 + 1 + tail || base[0] != '.') return false;
    if (base.compare(base.size() - tail, mark_length, TEMPORARY_MARK) != 0) return false;
    return std::all_of(base.end() - TEMPORARY_SUFFIX_LENGTH, base.end(),
                       [](char character) { return std::isalnum(static_cast<unsigned char>(character)) != 0; });
}

