#include "platform/wildcards.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <glob.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "platform/file_services.h"
#include "platform/temporary_names.h"

namespace {

// The glob(3) pattern that matches what `pattern` means here: only '*' and
// '?' are wildcards, so brackets and backslashes are escaped.
std::string glob_pattern_for(const std::string& pattern) {
    std::string escaped;
    for (char character : pattern) {
        if (character == '[' || character == ']' || character == '\\') escaped += '\\';
        escaped += character;
    }
    return escaped;
}

bool is_hidden(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return (slash != nullptr ? slash[1] : path[0]) == '.';
}

// As a shell does: ".*" and "conf/.*.ini" look for hidden files, "*" not.
bool matches_hidden_files(const std::string& pattern) { return is_hidden(pattern.c_str()); }

// The two names' hashes combined (as boost's hash_combine does), with no
// name built for it: every entry of every folder read gets one.
std::size_t entry_key(std::string_view folder, std::string_view name) {
    std::size_t first = std::hash<std::string_view>()(folder);
    return first ^ (std::hash<std::string_view>()(name) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

// What one expansion learns from glob(3)'s readings of its folders: the
// folders read, and those of their entries that a reading does not say are
// regular files (by a hash of the folder's name and the entry's; few in
// the usual folder, so that a folder of 50,000 names costs no table of
// them), so that the names found need no look of their own (a link, or an
// entry of a kind the reading does not tell, is looked at); and whether
// memory ran out meanwhile.
struct Search {
    std::vector<std::string> folders_read;
    std::vector<std::size_t> other_entries;  // sorted once the search is done
    bool without_memory = false;

    bool is_regular_entry(const char* path) const {
        const char* slash = std::strrchr(path, '/');
        std::string_view folder = slash == nullptr ? std::string_view(".")
                                  : slash == path  ? std::string_view("/")
                                                   : std::string_view(path, static_cast<std::size_t>(slash - path));
        return std::find(folders_read.begin(), folders_read.end(), folder) != folders_read.end() &&
               !std::binary_search(other_entries.begin(), other_entries.end(),
                                   entry_key(folder, slash == nullptr ? path : slash + 1));
    }
    // A regular file, or a link that leads to one.
    bool is_regular_file(const char* path) const {
        if (is_regular_entry(path)) return true;
        struct stat status;
        return stat(path, &status) == 0 && S_ISREG(status.st_mode);
    }
};

// glob(3)'s folder callbacks (GLOB_ALTDIRFUNC) get no pointer of the
// caller's: the search under way is reached here, for the length of one
// add_matching_files.
Search* current_search = nullptr;

// One folder that glob(3) reads, with the name it gave it.
struct FolderReading {
    DIR* folder;
    std::string name;
};

// Folder reading for glob(3) that never shows "." and "..": a pattern such
// as ".*/.*/.*" would otherwise climb and re-enter folders, matching
// without end on a large tree. A folder that could not be opened for want
// of memory must end the run, not pass for a folder without matches; no
// exception may leave through glob(3), so a want of memory is noted and
// thrown once it has returned.
void* open_folder(const char* name) {
    DIR* folder = opendir(name);
    if (folder == nullptr) {
        if (errno == ENOMEM) current_search->without_memory = true;
        return nullptr;
    }
    try {
        current_search->folders_read.emplace_back(name);
        return new FolderReading{folder, name};
    } catch (const std::bad_alloc&) {
        current_search->without_memory = true;
        closedir(folder);
        errno = ENOMEM;
        return nullptr;
    }
}

dirent* read_entry(void* opened) {
    FolderReading* reading = static_cast<FolderReading*>(opened);
    dirent* entry;
    do {
        entry = readdir(reading->folder);
    } while (entry != nullptr && (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0));
    try {
        if (entry != nullptr && entry->d_type != DT_REG) {
            current_search->other_entries.push_back(entry_key(reading->name, entry->d_name));
        }
    } catch (const std::bad_alloc&) {
        current_search->without_memory = true;
    }
    return entry;
}

void close_folder(void* opened) {
    FolderReading* reading = static_cast<FolderReading*>(opened);
    closedir(reading->folder);
    delete reading;
}

// Makes `search` the one the callbacks reach while it lives.
class SearchUnderWay {
public:
    explicit SearchUnderWay(Search& search) { current_search = &search; }
    ~SearchUnderWay() { current_search = nullptr; }
    SearchUnderWay(const SearchUnderWay&) = delete;
    SearchUnderWay& operator=(const SearchUnderWay&) = delete;
};

}  // namespace

// The names go from glob's own list straight to the sink, so that a pattern
// over 10,000 files holds them only twice at the most.
bool add_matching_files(const std::string& pattern, MatchSink& matches) {
    glob_t found = {};
    found.gl_opendir = open_folder;
    found.gl_readdir = read_entry;
    found.gl_closedir = close_folder;
    found.gl_lstat = lstat;
    found.gl_stat = stat;
    Search search;
    SearchUnderWay under_way(search);
    int result = glob(glob_pattern_for(pattern).c_str(), GLOB_NOSORT | GLOB_ALTDIRFUNC, nullptr, &found);
    if (result == GLOB_NOSPACE || search.without_memory) {
        // Taken literally, the pattern would be reported as a file that
        // cannot be opened, and matching files would go without a backup.
        globfree(&found);
        throw std::bad_alloc();
    }
    std::size_t kept = 0;
    std::sort(search.other_entries.begin(), search.other_entries.end());
    if (result == 0) {
        bool hidden_wanted = matches_hidden_files(pattern);
        auto wanted = [&](const char* path) {
            return (!is_hidden(path) || (hidden_wanted && !is_temporary_name(path))) && search.is_regular_file(path);
        };
        // Swapped to the front, not copied, so that globfree still finds
        // every name it has to free.
        char** first = found.gl_pathv;
        char** end = std::partition(first, first + found.gl_pathc, wanted);
        kept = static_cast<std::size_t>(end - first);
        // One search gives each name once, so no two are equal, and a sort
        // that needs no memory of its own gives the order a stable one would.
        std::sort(first, end, [](const char* left, const char* right) { return std::strcmp(left, right) < 0; });
        std::size_t bytes = 0;
        for (char** at = first; at != end; ++at) bytes += std::strlen(*at) + 1;
        matches.reserve(kept, bytes);
        for (char** at = first; at != end; ++at) matches.add(*at, search.is_regular_entry(*at));
    }
    globfree(&found);
    return kept > 0;
}

std::string names_pattern_of(const std::string& pattern) {
    std::size_t last_part = pattern.rfind('/') + 1;  // 0 without a folder part
    bool folder_is_literal = pattern.find_first_of("*?") >= last_part;
    if (!folder_is_literal || pattern.find_first_of("*?", last_part) == std::string::npos) return "";
    return glob_pattern_for(pattern.substr(last_part));
}

namespace {

bool is_special_in_pattern(char character) {
    return character == '*' || character == '?' || character == '[' || character == ']' || character == '\\';
}

}  // namespace

// As glob(3) matches a folder's entries, which leaves a leading '.' to the
// pattern (FNM_PERIOD), and as add_matching_files passes them on.
bool names_match(const std::string& names_pattern, const char* name, std::size_t length) {
    if (name[0] == '.' && (names_pattern[0] != '.' || is_temporary_name(name))) return false;
    // A match ends in the pattern's literal tail ("*.ini": ".ini"): most
    // names of a folder full of generations are turned away by its last
    // characters alone, and where a '*' is all before it, that decides.
    std::size_t tail = names_pattern.size();
    std::size_t left = length;
    for (; tail > 0 && !is_special_in_pattern(names_pattern[tail - 1]); --tail) {
        if (left == 0 || name[--left] != names_pattern[tail - 1]) return false;
    }
    if (tail == 1 && names_pattern[0] == '*') return true;
    return fnmatch(names_pattern.c_str(), name, FNM_PERIOD) == 0;
}

bool leads_to_regular_file(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// A name here may hold '*' and '?', and quoting is how a user names it.
bool quoted_patterns_expand() { return false; }
