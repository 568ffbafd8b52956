// The access lists of new generations, built from their file's (Wine
// keeps no access lists on its files, so the lists are checked as built).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/access_lists.h"
// After windows.h, which it needs.
#include <sddl.h>

namespace {

Bytes sid(const wchar_t* text) {
    PSID converted = nullptr;
    if (!ConvertStringSidToSidW(text, &converted)) return Bytes();
    Bytes bytes(static_cast<BYTE*>(converted), static_cast<BYTE*>(converted) + GetLengthSid(converted));
    LocalFree(converted);
    return bytes;
}

// The list of a security descriptor in its text form ("D:(A;;FA;;;WD)"),
// in a buffer of its own.
Bytes list_of(const wchar_t* text) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr)) return {};
    BOOL present = FALSE, defaulted = FALSE;
    PACL list = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
    Bytes bytes(reinterpret_cast<BYTE*>(list), reinterpret_cast<BYTE*>(list) + list->AclSize);
    LocalFree(descriptor);
    return bytes;
}

// Each entry of a list as "A|D flags mask SID".
std::vector<std::string> entries_of(const Bytes& list) {
    std::vector<std::string> entries;
    if (list.empty()) return entries;
    auto* acl = reinterpret_cast<ACL*>(const_cast<BYTE*>(list.data()));
    for (DWORD index = 0; index < acl->AceCount; ++index) {
        void* entry = nullptr;
        GetAce(acl, index, &entry);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        LPWSTR text = nullptr;
        ConvertSidToStringSidW(&allowed->SidStart, &text);
        char line[160];
        std::snprintf(line, sizeof line, "%c %02x %08lx %ls", allowed->Header.AceType == ACCESS_DENIED_ACE_TYPE ? 'D' : 'A',
                      allowed->Header.AceFlags, allowed->Mask, text);
        LocalFree(text);
        entries.push_back(line);
    }
    return entries;
}

using Entries = std::vector<std::string>;
const wchar_t USER[] = L"S-1-5-21-1-2-3-1001";

// The user keeps the right to erase and rename a generation, whatever its
// file's list denies to the user or to a group of the user's; entries for
// others, and every other right, stay as the file's list has them.
TEST(WindowsAccessLists, AGenerationsListKeepsItsUsersRightToEraseIt) {
    const std::vector<Bytes> identities = {sid(USER), sid(L"S-1-1-0"), sid(L"S-1-5-11")};
    const struct {
        const wchar_t* file;
        Entries generation;
    } cases[] = {
        // Everyone may not erase: the denial goes, the user may.
        {L"D:(D;;SD;;;WD)(A;;FA;;;WD)",
         {"A 00 00010000 S-1-5-21-1-2-3-1001", "A 00 001f01ff S-1-1-0"}},
        // The user may not read or erase: reading stays denied.
        {L"D:(D;;0x10089;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)",
         {"D 00 00000089 S-1-5-21-1-2-3-1001", "A 00 00010000 S-1-5-21-1-2-3-1001", "A 00 001f01ff S-1-5-18"}},
        // A denial to a group the user is not in stays whole.
        {L"D:(D;;SD;;;BU)(A;;FR;;;WD)",
         {"D 00 00010000 S-1-5-32-545", "A 00 00010000 S-1-5-21-1-2-3-1001", "A 00 00120089 S-1-1-0"}},
        // Inherited entries come after the user's; an inherited denial
        // to Authenticated Users loses DELETE.
        {L"D:(A;;FR;;;SY)(D;ID;0x10001;;;AU)(A;ID;FA;;;BA)",
         {"A 00 00010000 S-1-5-21-1-2-3-1001", "A 00 00120089 S-1-5-18", "D 10 00000001 S-1-5-11",
          "A 10 001f01ff S-1-5-32-544"}},
        // An empty list lets nobody in but the user's right to erase.
        {L"D:", {"A 00 00010000 S-1-5-21-1-2-3-1001"}},
    };
    for (const auto& entry : cases) {
        Bytes file = list_of(entry.file);
        ASSERT_FALSE(file.empty());
        Bytes generation = list_keeping_erasure(reinterpret_cast<ACL*>(file.data()), identities);
        EXPECT_EQ(entries_of(generation), entry.generation) << std::wstring(entry.file).size();
    }
    EXPECT_TRUE(list_keeping_erasure(nullptr, identities).empty());
    EXPECT_TRUE(list_keeping_erasure(reinterpret_cast<ACL*>(list_of(L"D:").data()), {}).empty());
}

// Where a file's list cannot be read or set, its generation lets only its
// user in.
TEST(WindowsAccessLists, TheFallbackListLetsOnlyTheUserIn) {
    EXPECT_EQ(entries_of(owner_only_list(sid(USER))), (Entries{"A 00 001f01ff S-1-5-21-1-2-3-1001"}));
    EXPECT_TRUE(owner_only_list(Bytes()).empty());
}

// The process is named by its user first, then by its groups and OWNER
// RIGHTS, which applies to the owner of the files it creates.
TEST(WindowsAccessLists, TheProcessIsNamedByItsUserItsGroupsAndOwnerRights) {
    std::vector<Bytes> identities = own_identities();
    ASSERT_GE(identities.size(), 2u);
    EXPECT_TRUE(IsValidSid(identities[0].data()));
    EXPECT_EQ(identities.back(), sid(L"S-1-3-4"));
}

}  // namespace
