#include "platform/windows/access_lists.h"

#include <algorithm>

namespace {

Bytes copy_of(const void* sid) {
    if (sid == nullptr || !IsValidSid(const_cast<PSID>(sid))) return Bytes();
    const BYTE* start = static_cast<const BYTE*>(sid);
    return Bytes(start, start + GetLengthSid(const_cast<PSID>(sid)));
}

// The token's information of `kind`, in a buffer of its own.
Bytes token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    Bytes information(size);
    if (size == 0 || !GetTokenInformation(token, kind, information.data(), size, &size)) return Bytes();
    return information;
}

// The security identifier an entry of a list names, for the entries that
// allow or deny (the only kinds an access list of a file holds for access).
PSID sid_of(const ACE_HEADER* header) {
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->SidStart);
    }
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
        return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_DENIED_ACE*>(header)->SidStart);
    }
    return nullptr;
}

bool names_one_of(PSID sid, const std::vector<Bytes>& identities) {
    return sid != nullptr && std::any_of(identities.begin(), identities.end(), [&](const Bytes& identity) {
               return EqualSid(sid, const_cast<BYTE*>(identity.data())) != 0;
           });
}

bool is_explicit_denial(const ACE_HEADER* header) {
    return header->AceType == ACCESS_DENIED_ACE_TYPE && (header->AceFlags & INHERITED_ACE) == 0;
}

}  // namespace

std::vector<Bytes> own_identities() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    Bytes user = token_information(token, TokenUser);
    Bytes groups = token_information(token, TokenGroups);
    CloseHandle(token);
    if (user.empty()) return {};
    std::vector<Bytes> identities{copy_of(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)};
    if (!groups.empty()) {
        const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
        for (DWORD index = 0; index < list->GroupCount; ++index) identities.push_back(copy_of(list->Groups[index].Sid));
    }
    SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
    PSID owner_rights = nullptr;
    if (AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0, 0, 0, 0, 0, &owner_rights)) {
        identities.push_back(copy_of(owner_rights));
        FreeSid(owner_rights);
    }
    identities.erase(std::remove_if(identities.begin() + 1, identities.end(), [](const Bytes& sid) { return sid.empty(); }),
                     identities.end());
    return identities[0].empty() ? std::vector<Bytes>() : identities;
}

Bytes list_keeping_erasure(const ACL* list, const std::vector<Bytes>& identities) {
    if (list == nullptr || identities.empty()) return Bytes();
    PSID user = const_cast<BYTE*>(identities[0].data());
    DWORD size = list->AclSize + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user);
    Bytes kept(size);
    auto* result = reinterpret_cast<ACL*>(kept.data());
    // Object entries need the later revision, which takes every entry.
    DWORD revision = std::max<DWORD>(list->AclRevision, ACL_REVISION);
    if (!InitializeAcl(result, size, revision)) return Bytes();
    bool allowed = false;
    auto allow_erasure = [&] {
        allowed = AddAccessAllowedAce(result, revision, DELETE, user) != 0;
        return allowed;
    };
    for (DWORD index = 0; index < list->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(list), index, &entry)) return Bytes();
        auto* header = static_cast<ACE_HEADER*>(entry);
        if (!allowed && !is_explicit_denial(header) && !allow_erasure()) return Bytes();
        if (header->AceType == ACCESS_DENIED_ACE_TYPE && names_one_of(sid_of(header), identities)) {
            auto* denial = reinterpret_cast<ACCESS_DENIED_ACE*>(header);
            ACCESS_MASK rest = denial->Mask & ~static_cast<ACCESS_MASK>(DELETE);
            if (rest == 0) continue;
            if (!AddAccessDeniedAceEx(result, revision, header->AceFlags, rest, sid_of(header))) return Bytes();
            continue;
        }
        if (!AddAce(result, revision, MAXDWORD, entry, header->AceSize)) return Bytes();
    }
    if (!allowed && !allow_erasure()) return Bytes();
    return kept;
}

Bytes owner_only_list(const Bytes& user) {
    if (user.empty()) return Bytes();
    PSID sid = const_cast<BYTE*>(user.data());
    DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    Bytes list(size);
    auto* result = reinterpret_cast<ACL*>(list.data());
    if (!InitializeAcl(result, size, ACL_REVISION) || !AddAccessAllowedAce(result, ACL_REVISION, FILE_ALL_ACCESS, sid)) {
        return Bytes();
    }
    return list;
}
