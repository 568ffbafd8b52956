#include "generations/trust.h"

namespace {

Trust trust_of(const Look& look, bool owners_is_the_sets) {
    if (look.kind != EntryKind::REGULAR_FILE) return Trust::NOT_REGULAR;
    if (!owners_is_the_sets) return Trust::OTHER_OWNER;
    if (look.links > 1 && look.others_may_write) return Trust::SHARED_WRITABLE;
    return Trust::TRUSTED;
}

}  // namespace

Trust trust_of_generation(const Look& look, const std::string& set_owner) {
    return trust_of(look, look.owner == set_owner);
}

Trust trust_of_leftover(const Look& look, const std::string& set_owner) {
    return trust_of(look, look.owner == set_owner || is_runners(look.owner));
}

bool may_own_set(const std::string& owner, const std::string& file_owner) {
    return is_runners(owner) || owner == file_owner;
}

bool file_is_the_sets(const std::string& file_owner, const std::string& set_owner) {
    return is_runners(file_owner) || file_owner == set_owner;
}

std::string kind_told(const Look& look) {
    switch (look.kind) {
    case EntryKind::SYMBOLIC_LINK: return "a symbolic link";
    case EntryKind::FOLDER: return "a folder";
    case EntryKind::REGULAR_FILE: return "a file";
    case EntryKind::MISSING: return "nothing";
    case EntryKind::OTHER: break;
    }
    return look.other_kind;
}

std::string what_stands(const std::string& shown, const Look& look, Trust trust) {
    switch (trust) {
    case Trust::NOT_REGULAR: return shown + " is " + kind_told(look) + " of " + owner_shown(look.owner);
    case Trust::OTHER_OWNER: return shown + " belongs to " + owner_shown(look.owner);
    case Trust::SHARED_WRITABLE:
        return shown + " has " + std::to_string(look.links) + " names and others may write it";
    case Trust::TRUSTED: break;
    }
    return shown + " is " + owner_shown(look.owner) + "'s";
}

std::string refusal(const std::string& shown, const Look& look, Trust trust, const std::string& file) {
    std::string told = what_stands(shown, look, trust);
    return trust == Trust::OTHER_OWNER ? told + ", not to the owner of " + file : told;
}
