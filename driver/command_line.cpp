#include "driver/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <utility>

#include "platform/file_services.h"

namespace {

// The state of the split as it reads the text from left to right.
struct Splitter {
    std::vector<Argument> arguments;
    bool open = false;     // an argument is being collected
    bool quoting = false;  // inside double quotes

    void append(char character, std::size_t count = 1) {
        if (!open) arguments.push_back({});
        open = true;
        arguments.back().text.append(count, character);
    }

    // A run of backslashes from `at`: before a double quote, half of them
    // stay and the quote is a character (odd) or switches quoting (even);
    // elsewhere all stay. Returns where the text goes on.
    std::size_t take_backslashes(const std::string& text, std::size_t at) {
        std::size_t run = text.find_first_not_of('\\', at);
        if (run == std::string::npos) run = text.size();
        std::size_t backslashes = run - at;
        if (run == text.size() || text[run] != '"') {
            append('\\', backslashes);
            return run;
        }
        append('\\', backslashes / 2);
        if (backslashes % 2 == 1) {
            append('"');
        } else {
            quoting = !quoting;
        }
        return run + 1;
    }
};

}  // namespace

std::vector<Argument> split_command_line(const std::string& program_name, const std::string& argument_text) {
    Splitter split;
    split.arguments.push_back({program_name, false});
    std::size_t at = 0;
    while (at < argument_text.size()) {
        char character = argument_text[at];
        if ((character == ' ' || character == '\t') && !split.quoting) {
            split.open = false;
            ++at;
        } else if (character == '"') {
            // A quote that opens an argument marks it as quoted.
            if (!split.open) split.arguments.push_back({"", true});
            split.open = true;
            split.quoting = !split.quoting;
            ++at;
        } else if (character == '\\') {
            at = split.take_backslashes(argument_text, at);
        } else {
            split.append(character);
            ++at;
        }
    }
    return split.arguments;
}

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

bool is_pattern(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

bool is_hidden(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return (slash != nullptr ? slash[1] : path[0]) == '.';
}

// As a shell does: ".*" and "conf/.*.ini" look for hidden files, "*" not.
bool matches_hidden_files(const std::string& pattern) { return is_hidden(pattern.c_str()); }

bool is_regular_file(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// Folder reading for glob(3) that never shows "." and "..": a pattern such
// as ".*/.*/.*" would otherwise climb and re-enter folders, matching
// without end on a large tree.
bool folder_without_memory = false;

// A folder that could not be opened for want of memory must end the run,
// not pass for a folder without matches.
void* open_folder(const char* name) {
    DIR* folder = opendir(name);
    if (folder == nullptr && errno == ENOMEM) folder_without_memory = true;
    return folder;
}

dirent* read_entry(void* folder) {
    dirent* entry;
    do {
        entry = readdir(static_cast<DIR*>(folder));
    } while (entry != nullptr && (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0));
    return entry;
}

void close_folder(void* folder) { closedir(static_cast<DIR*>(folder)); }

// Adds the regular files that `pattern` matches, hidden ones only when it
// asks for them, sorted by unsigned byte values (as strcmp compares), to
// `expanded`; false when nothing matched. The names go from glob's own list
// straight into the arguments, so that a pattern over 10,000 files holds
// them only twice at the most.
bool add_matching_files(const std::string& pattern, ArgumentList& expanded, std::size_t still_to_come) {
    glob_t found = {};
    found.gl_opendir = open_folder;
    found.gl_readdir = read_entry;
    found.gl_closedir = close_folder;
    found.gl_lstat = lstat;
    found.gl_stat = stat;
    folder_without_memory = false;
    int result = glob(glob_pattern_for(pattern).c_str(), GLOB_NOSORT | GLOB_ALTDIRFUNC, nullptr, &found);
    if (result == GLOB_NOSPACE || folder_without_memory) {
        // Taken literally, the pattern would be reported as a file that
        // cannot be opened, and matching files would go without a backup.
        globfree(&found);
        throw std::bad_alloc();
    }
    std::size_t kept = 0;
    if (result == 0) {
        bool hidden_wanted = matches_hidden_files(pattern);
        auto wanted = [&](const char* path) {
            return (!is_hidden(path) || (hidden_wanted && !is_temporary_name(path))) && is_regular_file(path);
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
        expanded.reserve(expanded.size() + kept + still_to_come, bytes);
        for (char** at = first; at != end; ++at) expanded.add(*at, true);
    }
    globfree(&found);
    return kept > 0;
}
}  // namespace

void ArgumentList::add(const char* text, bool matched) {
    starts_.push_back(static_cast<std::uint32_t>(texts_.size()));
    texts_.append(text, std::strlen(text) + 1);
    matched_.push_back(matched);
}

void ArgumentList::reserve(std::size_t count, std::size_t more_bytes) {
    starts_.reserve(count);
    matched_.reserve(count);
    texts_.reserve(texts_.size() + more_bytes);
}

ArgumentList expand_wildcards(const std::vector<Argument>& arguments) {
    ArgumentList expanded;
    expanded.reserve(arguments.size());
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const Argument& argument = arguments[index];
        if (argument.quoted || !is_pattern(argument.text)) {
            expanded.add(argument.text.c_str(), false);
            continue;
        }
        if (!add_matching_files(argument.text, expanded, arguments.size() - index - 1)) {
            expanded.add(argument.text.c_str(), false);
        }
    }
    return expanded;
}

std::int32_t parse_generation_limit(const char* text) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
    while (*at == ' ' || (*at >= 9 && *at <= 13)) ++at;
    bool negative = *at == '-';
    if (*at == '-' || *at == '+') ++at;
    // Saturating, not wrapping: "4294967297" must not become a limit of 1,
    // nor "-4294967295" a positive one.
    constexpr std::int64_t LARGEST = INT32_MAX;
    std::int64_t value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        value = std::min(LARGEST + 1, value * 10 + (*at - '0'));
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min(LARGEST, value));
}

namespace {

char fold_case(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

bool equals_ignoring_case(const char* text, const char* expected) {
    for (; *text != '\0' && *expected != '\0'; ++text, ++expected) {
        if (fold_case(*text) != fold_case(*expected)) return false;
    }
    return *text == '\0' && *expected == '\0';
}

}  // namespace

bool is_verbose_switch(const char* text) {
    return equals_ignoring_case(text, "/V") || equals_ignoring_case(text, "-V");
}
