// Wildcard matching against the file system: the files a pattern names.
#pragma once

#include <cstddef>
#include <string>

// Where the matches of a pattern go, in their order.
class MatchSink {
public:
    // Room for `count` more names of `bytes` bytes in all, NULs included.
    virtual void reserve(std::size_t count, std::size_t bytes) = 0;
    // `regular_entry`: the folder's reading said the name is a regular file
    // itself (not a link to one), so that it needs no look of its own.
    virtual void add(const char* name, bool regular_entry) = 0;

protected:
    ~MatchSink() = default;
};

// Adds the regular files that `pattern` matches to `matches`, sorted by
// unsigned byte values (as strcmp compares); false when none matched. Only
// '*' and '?' are wildcards, in any part of the pattern, and the folder part
// of each match is as the pattern wrote it. Hidden files match only a
// pattern whose last part asks for them, and keepgen's own temporary files
// never. Throws std::bad_alloc when memory runs out, so that a pattern is
// never taken for a file name for want of it.
bool add_matching_files(const std::string& pattern, MatchSink& matches);

// Matching against one reading of a folder, which the store makes under
// the folder's lock anyway, so that a pattern's folder is read once. The
// part of `pattern` that names files, in the form names_match takes, when
// only the pattern's last part holds a wildcard ("*.ini" of "conf/*.ini");
// "" when a folder part holds one too, or where names cannot be matched so
// on this platform (its folders match their own patterns).
std::string names_pattern_of(const std::string& pattern);

// Whether `name` (of `length` bytes), an entry of the pattern's folder, is
// one that add_matching_files would give for the pattern, the kind of file
// aside: hidden files only for a pattern of hidden names, keepgen's own
// temporary files never.
bool names_match(const std::string& names_pattern, const char* name, std::size_t length);

// Whether `path` leads to a regular file, through a link at its end.
bool leads_to_regular_file(const char* path);

// Whether an argument that a double quote opened is expanded all the same
// when it holds '*' or '?'. Where no file name can hold either (Windows),
// quotes only keep blanks together, and taken literally such an argument
// could never name a file; elsewhere a quoted argument is a name as typed.
bool quoted_patterns_expand();
