// Expanding any pattern in a fixed folder either leaves it as typed or gives
// sorted regular files that the pattern matches with only '*' and '?' as
// wildcards, marked as matched; hidden ones only for a pattern whose last
// part starts with '.'.
#include <algorithm>
#include "tests/fuzz/require.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/command_line.h"

namespace {

std::string folder;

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
    for (const char* name : {"a.ini", "B.ini", "b.txt", ".hidden", "[x]", "x", "a\\b", "sub.d/c.ini", "dir/"}) {
        std::string path = name;
        if (path.find('/') != std::string::npos) mkdir((folder + "/" + path.substr(0, path.find('/'))).c_str(), 0755);
        if (path.back() != '/') make(path);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string pattern(reinterpret_cast<const char*>(data), size);
    pattern = pattern.c_str();
    // ".." would let the patterns roam the whole machine (legitimate, but
    // slow and outside the fixture); glob(3) may fold repeated slashes.
    if (pattern.find("..") != std::string::npos || pattern.find("//") != std::string::npos) return 0;
    pattern = folder + "/" + pattern;
    ArgumentList expanded = expand_wildcards({{"keepgen"}, {pattern}});
    REQUIRE(expanded.size() >= 2 && std::string(expanded.text(0)) == "keepgen" && !expanded.matched(0));
    std::vector<std::string> results;
    for (std::size_t index = 1; index < expanded.size(); ++index) results.push_back(expanded.text(index));
    bool is_pattern = pattern.find_first_of("*?") != std::string::npos;
    if (!is_pattern || (results.size() == 1 && results[0] == pattern)) {
        REQUIRE(!expanded.matched(1));
        return 0;
    }
    REQUIRE(std::is_sorted(results.begin(), results.end()));
    std::string glob = glob_pattern_for(pattern);
    bool hidden_asked = pattern[pattern.rfind('/') + 1] == '.';
    for (std::size_t index = 1; index < expanded.size(); ++index) {
        const std::string result = expanded.text(index);
        REQUIRE(expanded.matched(index));
        struct stat status;
        REQUIRE(stat(result.c_str(), &status) == 0 && S_ISREG(status.st_mode));
        std::size_t slash = result.rfind('/');
        REQUIRE(result[slash + 1] != '.' || hidden_asked);
        REQUIRE(fnmatch(glob.c_str(), result.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0);
    }
    return 0;
}
