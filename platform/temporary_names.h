// The temporary hidden names of new files and moved-aside generations, the
// same on every platform: ".NAME.keepgen-XXXXXX", or with a tag that says
// what the file is, ".NAME.keepgen-TAG-XXXXXX" (TAG of lower-case letters,
// digits and '-'), where NAME is the name the file is for or came from and
// XXXXXX six letters or digits. Wildcards never match them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The tag of a new file's temporary name: a copy not yet complete, or
// complete but not yet given its name.
constexpr char NEW_FILE_TAG[] = "n";

// A temporary hidden name beside `name`, with `tag` (none when empty), no
// longer than `longest` bytes: where the whole would not fit, NAME is cut
// short, never the tag, and the tag gets "h" and the hash of `owner` (the
// set or file the temporary file is of; `name` itself when empty) as a
// field of its own.
std::string temporary_name_for(const std::string& name, const std::string& tag, std::size_t longest,
                               const std::string& owner = "");

// What one try at making a file under a temporary name came to.
enum class NameTry { MADE, TAKEN, FAILED };

// Tries temporary names beside `name` with `tag` (as temporary_name_for
// gives them), handing each to `attempt`, which makes its file there
// without replacing anything, until one is not taken, a hundred at most:
// MADE, with that name in `made`; FAILED as `attempt` failed (it keeps the
// failure's error); TAKEN when every name tried was.
NameTry make_under_temporary_name(const std::string& name, const std::string& tag, std::size_t longest,
                                  const std::function<NameTry(const std::string&)>& attempt, std::string* made,
                                  const std::string& owner = "");

// True when the last part of `path` is a temporary hidden name of this kind
// (".NAME.keepgen-XXXXXX", with or without a tag).
bool is_temporary_name(const char* path);

// A temporary name read back: the name it is for or came from as it
// stands there, and its tag ("" for none). Where NAME had to be cut short,
// `cut` holds the hash of the whole owner that temporary_name_for was
// given (see owner_hash), so that it is never taken for another's by its
// start alone.
struct TemporaryName {
    std::string name;
    std::string tag;
    std::string cut;
};

// Reads the last part of `path` as a temporary name: false when it is none.
bool read_temporary_name(const std::string& path, TemporaryName* read);

// The hash that a cut temporary name carries of its owner, as the file
// system compares names: 8 lower-case hexadecimal digits.
std::string owner_hash(const std::string& owner);
