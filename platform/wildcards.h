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

// Whether an argument that a double quote opened is expanded all the same
// when it holds '*' or '?'. Where no file name can hold either (Windows),
// quotes only keep blanks together, and taken literally such an argument
// could never name a file; elsewhere a quoted argument is a name as typed.
bool quoted_patterns_expand();
