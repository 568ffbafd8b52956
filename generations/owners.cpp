#include "generations/owners.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "generations/folder.h"
#include "platform/file_services.h"
#include "platform/paths.h"

namespace {

// The file a generation is a copy of: its inode in decimal, where the file
// system tells one a slash and its birth time in nanoseconds (which tells
// the file from a later one given the same number), a blank, and its name
// within the folder ("1234/1766998800123456789 ld.so.conf"; a record of an
// earlier keepgen has the inode alone).
const char OWNER_KEY[] = "user.keepgen.owner";
// The file's owner, group and permission bits (in octal) when it was
// copied ("0 0 644"), with which a file that has gone is made again.
const char MODE_KEY[] = "user.keepgen.mode";
// The generation limit of the run that kept it, in decimal.
const char LIMIT_KEY[] = "user.keepgen.limit";
// On the generation that kept a file's content before a restore: the
// generation restored, and the size and hash of what the file got
// ("2 1234 9f3a...").
const char RESTORE_KEY[] = "user.keepgen.restore";

// A recorded name is used only when it can be a name in the folder.
bool usable_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The decimal number of 1 to 20 digits that `text` holds from `from` to
// `to`: false where it holds anything else. Read in place, since every
// file's comparison reads a record.
bool decimal_at(const std::string& text, std::size_t from, std::size_t to, unsigned long long* value) {
    if (to <= from || to - from > 20) return false;
    unsigned long long number = 0;
    for (std::size_t at = from; at < to; ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
        unsigned digit = static_cast<unsigned>(text[at] - '0');
        // As strtoull, a number too large to hold is the largest.
        number = number > (~0ULL - digit) / 10 ? ~0ULL : number * 10 + digit;
    }
    *value = number;
    return true;
}

// The name, inode and birth (0: none recorded) recorded on the generation
// open on `generation`: false when none that can be used is.
bool recorded_owner(int generation, std::string* name, unsigned long long* inode, unsigned long long* birth) {
    std::string value;
    if (recorded_fact(generation, OWNER_KEY, &value) != 1) return false;
    std::size_t blank = value.find(' ');
    if (blank == std::string::npos || blank == 0) return false;
    std::size_t slash = value.find('/');
    if (slash > blank) slash = blank;
    *birth = 0;
    if (!decimal_at(value, 0, slash, inode) || (slash < blank && !decimal_at(value, slash + 1, blank, birth))) {
        return false;
    }
    name->assign(value, blank + 1, std::string::npos);
    return usable_name(*name);
}

// Whether the file that `look` found is the one a record's inode and birth
// tell: a number the file system gave to a later file is not enough.
bool is_recorded_file(const Look& look, unsigned long long inode, unsigned long long birth) {
    return look.number == inode && (birth == 0 || look.birth == 0 || look.birth == birth);
}

}  // namespace

Recorded record_owner(int generation, const FileAtHand& file, const Look& look, int limit) {
    std::string number = std::to_string(look.number);
    if (look.birth != 0) number += "/" + std::to_string(look.birth);
    Recorded recorded = record_fact(generation, OWNER_KEY, number + " " + file.own_name);
    if (recorded != Recorded::DONE) return recorded;
    char bits[16];
    (void)std::snprintf(bits, sizeof bits, "%o", look.permissions);  // at most 07777: always fits
    recorded = record_fact(generation, MODE_KEY, look.owner + " " + look.group + " " + bits);
    if (recorded != Recorded::DONE) return recorded;
    return record_fact(generation, LIMIT_KEY, std::to_string(limit));
}

bool recorded_mode(int generation, std::string* owner, std::string* group, unsigned* permissions) {
    std::string value;
    if (recorded_fact(generation, MODE_KEY, &value) != 1) return false;
    std::size_t first = value.find(' ');
    std::size_t second = first == std::string::npos ? first : value.find(' ', first + 1);
    if (first == 0 || second == std::string::npos || second == first + 1) return false;
    std::string digits = value.substr(second + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("01234567") != std::string::npos) return false;
    unsigned long bits = std::strtoul(digits.c_str(), nullptr, 8);
    if (bits > 07777) return false;
    *owner = value.substr(0, first);
    *group = value.substr(first + 1, second - first - 1);
    *permissions = static_cast<unsigned>(bits);
    return true;
}

SetOwner owner_of_set(GenerationFolder& held, const FileAtHand& file, int newest) {
    SetOwner owner;
    unsigned long long inode = 0;
    unsigned long long birth = 0;
    if (!recorded_owner(newest, &owner.name, &inode, &birth)) return owner;
    owner.kind = SetOwner::THIS_FILE;
    bool exactly = held.state().exact_names;
    if (name_as_compared(owner.name, exactly) == name_as_compared(file.own_name, exactly)) return owner;
    // Another name: the same file under it (a second name, a link), or
    // another file; where the name has gone, the owner renamed is the file
    // with the inode recorded.
    const FolderState& folder = held.state();
    Look other;
    KeptError kept;
    bool there = look_at(folder.handle, owner.name, &other) == 0;
    if (there && other.kind == EntryKind::SYMBOLIC_LINK) {
        // A link of the folder under the recorded name stands for the file
        // it leads to, as the run backs it up.
        FileAtHand through;
        FileFound found = find_file(held, (file.specification.substr(0, file.specification.size() - file.own_name.size()) +
                                           owner.name).c_str(), false, &through);
        there = found.outcome == Finding::FOUND;
        if (there) other = through.look;
    }
    kept.restore();
    bool ours = there ? other.same_file_as(file.look) : is_recorded_file(file.look, inode, birth);
    if (!ours) owner.kind = SetOwner::ANOTHER_FILE;
    return owner;
}

std::string recorded_owner_name(int generation) {
    std::string name;
    unsigned long long inode = 0;
    unsigned long long birth = 0;
    return recorded_owner(generation, &name, &inode, &birth) ? name : "";
}

int recorded_limit(int generation) {
    std::string value;
    if (recorded_fact(generation, LIMIT_KEY, &value) != 1) return 0;
    if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
    int limit = std::atoi(value.c_str());
    return limit >= 1 && limit <= MAX_GENERATION ? limit : 0;
}

Recorded record_restore(int generation, const RestoreNote& note) {
    char text[96];
    (void)std::snprintf(text, sizeof text, "%d %lld %llx", note.restored, note.size, note.hash);  // always fits
    return record_fact(generation, RESTORE_KEY, text);
}

bool recorded_restore(int generation, RestoreNote* note) {
    std::string value;
    if (recorded_fact(generation, RESTORE_KEY, &value) != 1) return false;
    int restored = 0;
    long long size = 0;
    unsigned long long hash = 0;
    if (std::sscanf(value.c_str(), "%d %lld %llx", &restored, &size, &hash) != 3) return false;
    if (restored < 1 || restored > MAX_GENERATION || size < 0) return false;
    note->restored = restored;
    note->size = size;
    note->hash = hash;
    return true;
}
