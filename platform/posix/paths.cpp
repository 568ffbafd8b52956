#include "platform/paths.h"

#include <climits>
#include <cstdlib>
#include <cstring>

std::size_t folder_part_length(std::string_view path) {
    // memrchr looks at a word at a time; every file's names ask for this.
    const void* slash = path.empty() ? nullptr : memrchr(path.data(), '/', path.size());
    return slash == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(slash) - path.data()) + 1;
}

std::string folder_named_by(const std::string& folder_part) {
    if (folder_part.empty()) return ".";
    if (folder_part == "/") return "/";
    return folder_part.substr(0, folder_part.size() - 1);
}

// Names are byte strings here: case matters.
std::string name_as_compared(const std::string& name) { return name; }

std::string name_as_compared(const std::string& name, bool) { return name; }

// The limit of a name here is in bytes.
std::size_t name_length(const std::string& name) { return name.size(); }

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string long_name_of(const std::string& name) { return name; }
