#include "platform/wildcards.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

#include "platform/file_services.h"
#include "platform/paths.h"
#include "platform/temporary_names.h"
#include "platform/windows/links.h"
#include "platform/windows/wide.h"

namespace {

// '*' any run of characters, '?' any one, everything else itself, without
// regard to case (both sides upper-cased). Backtracks only to the last star,
// so a pattern of many stars stays linear in the name per star.
bool matches(const std::wstring& pattern, const std::wstring& name) {
    std::size_t at = 0, in = 0;
    std::size_t star = std::wstring::npos, resume = 0;
    while (in < name.size()) {
        if (at < pattern.size() && (pattern[at] == L'?' || pattern[at] == name[in])) {
            ++at;
            ++in;
        } else if (at < pattern.size() && pattern[at] == L'*') {
            star = at++;
            resume = in;
        } else if (star != std::wstring::npos) {
            at = star + 1;
            in = ++resume;
        } else {
            return false;
        }
    }
    while (at < pattern.size() && pattern[at] == L'*') ++at;
    return at == pattern.size();
}

bool ends_with(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The system's readings of a dot at the end of a pattern, which every
// Windows tool follows: ".*" there also matches where the name ends, so
// that "*.*" is every name and "setup.*" takes "setup" too; a "." there
// asks for names without an extension (without any dot).
bool matches_as_windows_reads(const std::wstring& pattern, const std::wstring& name) {
    if (ends_with(pattern, L".*") && matches(pattern.substr(0, pattern.size() - 2), name)) return true;
    if (ends_with(pattern, L".")) {
        return name.find(L'.') == std::wstring::npos && matches(pattern.substr(0, pattern.size() - 1), name);
    }
    return matches(pattern, name);
}

// Ordinary files only: no folders, links or devices, and nothing hidden or
// of the system's, as the Linux build leaves hidden files out. A reparse
// point that is no link (a OneDrive placeholder, a deduplicated or
// compressed file) is an ordinary file; the search gives its tag.
bool is_ordinary_file(const WIN32_FIND_DATAW& found) {
    constexpr DWORD LEFT_OUT =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE;
    return (found.dwFileAttributes & LEFT_OUT) == 0 && !is_link(found.dwFileAttributes, found.dwReserved0);
}

}  // namespace

// The folder part is read as typed and the last part matched against every
// name in it, by the program's own rule rather than the system's, whose
// matching also looks at short 8.3 names ("*.htm" would find "x.html").
bool add_matching_files(const std::string& pattern, MatchSink& matches_found) {
    std::size_t folder_length = folder_part_length(pattern);
    std::string folder = pattern.substr(0, folder_length);
    std::wstring last_part = upper_case(wide(pattern.substr(folder_length)));
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(system_name(folder + "*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
        return false;
    }
    std::vector<std::string> names;
    do {
        if (!is_ordinary_file(found) || !matches_as_windows_reads(last_part, upper_case(found.cFileName))) continue;
        std::string name = folder + narrow(found.cFileName);
        if (!is_temporary_name(name.c_str())) names.push_back(name);
    } while (FindNextFileW(search, &found));
    bool without_memory = GetLastError() == ERROR_NOT_ENOUGH_MEMORY;
    FindClose(search);
    if (without_memory) throw std::bad_alloc();
    std::sort(names.begin(), names.end(),
              [](const std::string& left, const std::string& right) { return std::strcmp(left.c_str(), right.c_str()) < 0; });
    std::size_t bytes = 0;
    for (const std::string& name : names) bytes += name.size() + 1;
    matches_found.reserve(names.size(), bytes);
    // Links and other reparse points are left out above.
    for (const std::string& name : names) matches_found.add(name.c_str(), true);
    return !names.empty();
}

// No Windows name can hold '*' or '?'.
bool quoted_patterns_expand() { return true; }

// A folder's names are matched by the folder itself (FindFirstFileExW), with
// rules of its own (short names, "*.*"), so a pattern is always expanded by
// its own search here.
std::string names_pattern_of(const std::string&) { return ""; }
bool names_match(const std::string&, const char*, std::size_t) { return false; }
bool leads_to_regular_file(const char*) { return false; }
