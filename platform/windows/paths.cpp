#include "platform/paths.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace {

bool is_separator(char character) { return character == '\\' || character == '/'; }

// "C:" at the start of a path: a drive, whose current folder a name after
// it is relative to.
bool starts_with_drive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

std::size_t folder_part_length(std::string_view path) {
    std::size_t separator = path.find_last_of("\\/");
    if (separator != std::string_view::npos) return separator + 1;
    return starts_with_drive(path) ? 2 : 0;
}

std::string folder_named_by(const std::string& folder_part) {
    if (folder_part.empty()) return ".";
    // "C:" is the drive's current folder; "\", "/" and "C:\" are roots,
    // which keep their separator.
    if (!is_separator(folder_part.back())) return folder_part;
    std::string folder = folder_part.substr(0, folder_part.size() - 1);
    if (folder.empty() || (folder.size() == 2 && starts_with_drive(folder))) return folder_part;
    return folder;
}

// The file systems of Windows compare names without regard to case, as
// the system's case table maps each character.
std::string name_as_compared(const std::string& name) { return narrow(upper_case(wide(name))); }

// A case-sensitive folder tells "a.B1" from "A.B1".
std::string name_as_compared(const std::string& name, bool exactly) { return exactly ? name : name_as_compared(name); }

// NTFS, FAT and ReFS count a name's length in UTF-16 units: 85 Japanese
// characters are 85 units, not their 255 bytes of UTF-8.
std::size_t name_length(const std::string& name) { return wide(name).size(); }

// "C:\x", "\\server\share", "\\?\C:\x", and "\x" (the current drive's root, the
// same folder from any folder of the drive).
bool is_absolute_path(const std::string& path) {
    if (!path.empty() && is_separator(path[0])) return true;
    return starts_with_drive(path) && path.size() >= 3 && is_separator(path[2]);
}

// Only a name with a '~' can be a short name that is not the file's own
// long one (the ones Windows makes are "LONGFI~1.INI", Wine's
// "LONG~QFP.INI"); GetLongPathNameW gives the long names of the path's
// parts, and the last is taken where it is more than the same name in
// another case.
std::string long_name_of(const std::string& name) {
    std::string own = own_name_of(name);
    if (own.find('~') == std::string::npos) return name;
    std::wstring path = system_name(name);
    DWORD length = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (length == 0) return name;
    std::wstring found(length, L'\0');
    length = GetLongPathNameW(path.c_str(), &found[0], length);
    if (length == 0 || length >= found.size()) return name;
    found.resize(length);
    std::string long_own = own_name_of(narrow(found));
    if (long_own.empty() || name_as_compared(long_own) == name_as_compared(own)) return name;
    return folder_part_of(name) + long_own;
}
