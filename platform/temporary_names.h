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
// short, never the tag.
std::string temporary_name_for(const std::string& name, const std::string& tag, std::size_t longest);

// What one try at making a file under a temporary name came to.
enum class NameTry { MADE, TAKEN, FAILED };

// Tries temporary names beside `name` with `tag` (as temporary_name_for
// gives them), handing each to `attempt`, which makes its file there
// without replacing anything, until one is not taken, a hundred at most:
// MADE, with that name in `made`; FAILED as `attempt` failed (it keeps the
// failure's error); TAKEN when every name tried was.
NameTry make_under_temporary_name(const std::string& name, const std::string& tag, std::size_t longest,
                                  const std::function<NameTry(const std::string&)>& attempt, std::string* made);

// The tag of a temporary name ("" for one without), and the name it is for
// as it stands there (cut short where it had to be).
std::string temporary_tag_of(const std::string& path);
std::string temporary_owner_of(const std::string& path);
