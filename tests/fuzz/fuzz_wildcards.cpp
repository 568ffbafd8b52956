// Expanding any pattern in a fixed folder gives exactly the regular files
// that a matcher of its own finds among the files the fixture made: '*'
// and '?' the only wildcards, within one part of the path each, a leading
// '.' matched only by a '.' of the pattern; sorted byte by byte and marked
// as matched. A pattern that matches none stays as typed. Where only the
// last part holds a wildcard, matching the names of its folder's reading
// one by one (names_match) finds the same files.
#include "tests/fuzz/require.h"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "driver/command_line.h"
#include "platform/wildcards.h"

namespace {

std::string folder;

// The fixture: regular files, and folders with a trailing '/'.
const char* const FIXTURE[] = {"a.ini", "B.ini", "b.txt", ".hidden", "[x]", "x", "a\\b", "sub.d/c.ini", "dir/"};

// One part of a name against one part of a pattern: '*' any run, '?' any
// one character, all else itself; a name's leading '.' only by a '.'.
// Backtracks to the last '*' only, so a pattern of many stars stays fast.
bool part_matches(const char* pattern, const char* name) {
    if (*name == '.' && *pattern != '.') return false;
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern != '\0' && (*pattern == '?' || *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

std::vector<std::string> parts(const std::string& path) {
    std::vector<std::string> found;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        found.push_back(path.substr(start, slash - start));
    }
    found.push_back(path.substr(start));
    return found;
}

// The fixture's regular files that the pattern (relative to the folder)
// matches part by part, as full paths, sorted.
std::vector<std::string> expected_matches(const std::string& relative) {
    std::vector<std::string> pattern = parts(relative);
    std::vector<std::string> found;
    for (const char* file : FIXTURE) {
        std::string name = file;
        if (name.back() == '/') continue;
        std::vector<std::string> name_parts = parts(name);
        if (name_parts.size() != pattern.size()) continue;
        bool all = true;
        for (std::size_t index = 0; all && index < pattern.size(); ++index) {
            all = part_matches(pattern[index].c_str(), name_parts[index].c_str());
        }
        if (all) found.push_back(folder + "/" + name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The regular files of the pattern's folder whose names names_match
// accepts, as full paths, sorted.
std::vector<std::string> matches_in_reading(const std::string& pattern, const std::string& names) {
    std::string folder_part = pattern.substr(0, pattern.rfind('/') + 1);
    std::vector<std::string> found;
    DIR* reading = opendir(folder_part.c_str());
    if (reading == nullptr) return found;
    while (dirent* entry = readdir(reading)) {
        std::string path = folder_part + entry->d_name;
        struct stat status;
        if (names_match(names, entry->d_name, std::strlen(entry->d_name)) && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            found.push_back(path);
        }
    }
    closedir(reading);
    std::sort(found.begin(), found.end());
    return found;
}

void make(const std::string& name) {
    int handle = open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
    if (handle >= 0) close(handle);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void remove_folder() { nftw(folder.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char templ[] = "/tmp/keepgen-fuzz-XXXXXX";
    folder = mkdtemp(templ);
    std::atexit(remove_folder);
    for (const char* name : FIXTURE) {
        std::string path = name;
        if (path.find('/') != std::string::npos) mkdir((folder + "/" + path.substr(0, path.find('/'))).c_str(), 0755);
        if (path.back() != '/') make(path);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string relative(reinterpret_cast<const char*>(data), size);
    relative = relative.c_str();
    // Every part must name something in the fixture's folder: no empty part
    // (a leading, doubled or trailing '/'), and no "." or ".." (which would
    // let the patterns roam the machine).
    for (const std::string& part : parts(relative)) {
        if (part.empty() || part == "." || part == "..") return 0;
    }
    std::string pattern = folder + "/" + relative;
    ArgumentList expanded = expand_wildcards({{"keepgen"}, {pattern}});
    REQUIRE(expanded.size() >= 2 && std::string(expanded.text(0)) == "keepgen" && !expanded.matched(0));
    std::vector<std::string> results;
    for (std::size_t index = 1; index < expanded.size(); ++index) results.push_back(expanded.text(index));
    bool is_pattern = pattern.find_first_of("*?") != std::string::npos;
    std::vector<std::string> expected = is_pattern ? expected_matches(relative) : std::vector<std::string>{};
    std::string names = names_pattern_of(pattern);
    if (!names.empty()) REQUIRE(matches_in_reading(pattern, names) == expected);
    if (expected.empty()) {
        REQUIRE(results == std::vector<std::string>{pattern} && !expanded.matched(1));
        return 0;
    }
    REQUIRE(results == expected);
    for (std::size_t index = 1; index < expanded.size(); ++index) REQUIRE(expanded.matched(index));
    return 0;
}
