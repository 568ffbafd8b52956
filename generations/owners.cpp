#include "generations/owners.h"

#include <cstdlib>
#include <string>

#include "generations/generations.h"
#include "platform/file_services.h"
#include "platform/paths.h"
#include "platform/records.h"

namespace {

// The file a generation is a copy of: its inode in decimal, a blank, and
// its name within the folder ("1234 ld.so.conf").
const char OWNER_KEY[] = "user.keepgen.owner";
// The generation limit of the run that kept it, in decimal.
const char LIMIT_KEY[] = "user.keepgen.limit";

// A recorded name is used only when it can be a name in the folder.
bool usable_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The name and inode recorded on generation `number`: false when none that
// can be used is.
bool recorded_owner(const char* file_specification, int number, std::string* name, unsigned long long* inode) {
    std::string value;
    if (recorded_fact(generation_file_name(file_specification, number).c_str(), OWNER_KEY, &value) != 1) return false;
    std::size_t blank = value.find(' ');
    if (blank == std::string::npos || blank == 0 || value.find_first_not_of("0123456789") != blank) return false;
    *name = value.substr(blank + 1);
    *inode = std::strtoull(value.c_str(), nullptr, 10);
    return usable_name(*name);
}

}  // namespace

Recorded record_owner(int generation, const char* file_specification, int file, int limit) {
    std::string owner = std::to_string(file_number_of(file)) + " " + own_name_of(file_specification);
    Recorded recorded = record_fact(generation, OWNER_KEY, owner);
    if (recorded != Recorded::DONE) return recorded;
    return record_fact(generation, LIMIT_KEY, std::to_string(limit));
}

SetOwner owner_of_set(const char* file_specification, int number) {
    SetOwner owner;
    unsigned long long inode = 0;
    if (!recorded_owner(file_specification, number, &owner.name, &inode)) return owner;
    std::string own = own_name_of(file_specification);
    owner.kind = SetOwner::THIS_FILE;
    if (name_as_compared(owner.name) == name_as_compared(own)) return owner;
    // Another name: the same file under it (a second name, a link), or
    // another file; where the name has gone, the owner renamed is the file
    // with the inode recorded.
    std::string recorded = folder_part_of(file_specification) + owner.name;
    std::string others = file_identity(recorded.c_str(), true);
    std::string ours = file_identity(file_specification, true);
    bool ours_too = others.empty() ? inode == file_number_at(file_specification, true) : others == ours;
    if (!ours_too) owner.kind = SetOwner::ANOTHER_FILE;
    return owner;
}

std::string recorded_owner_name(const char* file_specification, int number) {
    std::string name;
    unsigned long long inode = 0;
    return recorded_owner(file_specification, number, &name, &inode) ? name : "";
}

int recorded_limit(const char* file_specification, int number) {
    std::string value;
    if (recorded_fact(generation_file_name(file_specification, number).c_str(), LIMIT_KEY, &value) != 1) return 0;
    if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
    int limit = std::atoi(value.c_str());
    return limit >= 1 && limit <= MAX_GENERATION ? limit : 0;
}
