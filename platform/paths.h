// Path names as the platform's file system reads them: where a name's
// folder part ends, which folder it names, and when two names are the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the folder part of `path`, up to and including the
// separator that ends it ("conf/app.ini" gives 5); 0 when there is none.
std::size_t folder_part_length(std::string_view path);

// The folder part itself ("conf/" of "conf/app.ini", "" when there is
// none), and the name's own part after it ("app.ini").
inline std::string folder_part_of(std::string_view path) { return std::string(path.substr(0, folder_part_length(path))); }
inline std::string own_name_of(std::string_view path) { return std::string(path.substr(folder_part_length(path))); }

// The folder that a folder part (as folder_part_length cuts it) names, in a
// form that can be opened: "." for an empty one, "/" for the root, else the
// part without its last separator.
std::string folder_named_by(const std::string& folder_part);

// Whether the path is absolute: it names the same file from any folder.
bool is_absolute_path(const std::string& path);

// The name in the form in which the file system tells names apart: two
// names that give the same form name the same file in one folder.
std::string name_as_compared(const std::string& name);

// The name in the form in which a folder tells names apart: as it is where
// the folder compares names `exactly`, case included (every folder on
// Linux; a case-sensitive folder on Windows, as WSL makes them), else as
// name_as_compared gives it.
std::string name_as_compared(const std::string& name, bool exactly);

// The length of a file name in the units in which its file system limits
// it (see longest_name_in).
std::size_t name_length(const std::string& name);

// The name with its own part, where that is a file's short (8.3) name
// ("LONG~QFP.INI" of "longfilename.ini", on the file systems that give
// files one), turned into the file's long name, and its folder part as it
// is, so that one file named both ways is one set; any other name as it
// is. No file system of Linux has short names.
std::string long_name_of(const std::string& name);
