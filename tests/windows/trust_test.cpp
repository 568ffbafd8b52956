// Whose names a set's history may hold, on Windows: the owners that looks
// at real files give (security identifiers as text), which of them are
// the runner's, how lines name them, and the rule of generations/trust.h
// decided on Windows owners. Wine gives the owner of a file it makes as
// the token's user and makes access lists of its own from a file's mode
// bits, but none of another user's files: the rule on other owners is
// shown on looks made for the purpose.
#include <gtest/gtest.h>

#include <string>
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include "generations/trust.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/names_at.h"
#include "platform/new_files.h"
#include "tests/windows/windows_harness.h"

namespace {

// An owner no account has: a domain's user that was never made.
const char MADE_UP[] = "S-1-5-21-1111111111-2222222222-3333333333-4444";
const char ADMINISTRATORS[] = "S-1-5-32-544";
const char LOCAL_SYSTEM[] = "S-1-5-18";
const char EVERYONE[] = "S-1-1-0";

std::string text_of(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "";
    std::string result = std::filesystem::path(text).string();
    LocalFree(text);
    return result;
}

// The process token's user and whether the token is elevated, as the
// system tells them to this test.
struct Token {
    std::string user;
    bool elevated = false;
};

Token own_token() {
    Token token;
    HANDLE handle = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &handle)) return token;
    BYTE buffer[512];
    DWORD size = 0;
    if (GetTokenInformation(handle, TokenUser, buffer, sizeof buffer, &size)) {
        token.user = text_of(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    }
    TOKEN_ELEVATION elevation = {};
    token.elevated = GetTokenInformation(handle, TokenElevation, &elevation, sizeof elevation, &size) &&
                     elevation.TokenIsElevated != 0;
    CloseHandle(handle);
    return token;
}

// The account's name as the system gives it, DOMAIN\name.
std::string account_of(const std::string& sid_text) {
    PSID sid = nullptr;
    std::wstring wide_text = std::filesystem::path(sid_text).wstring();
    if (!ConvertStringSidToSidW(wide_text.c_str(), &sid)) return "";
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    bool found = LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use) != 0;
    LocalFree(sid);
    if (!found) return "";
    std::string account = std::filesystem::path(name).string();
    return domain[0] != L'\0' ? std::filesystem::path(domain).string() + "\\" + account : account;
}

// Gives the file the access list of `list` (in the form of security
// descriptor strings) alone.
bool set_list(const std::filesystem::path& path, const std::wstring& list) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(list.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    bool set = SetFileSecurityW(path.wstring().c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0;
    LocalFree(descriptor);
    return set;
}

class WindowsOwners : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(folder, 0); }
    void TearDown() override { close_file(folder); }
    Look look_at_name(const std::string& name) {
        Look look;
        EXPECT_EQ(look_at(folder, name, &look), 0) << name;
        return look;
    }
    ScratchFolder scratch;
    int folder = open_folder(scratch.path().string().c_str());
    Token token = own_token();
};

// What this process makes is its own: the file it writes, the folder it
// made, a new generation; each look gives the owner as a security
// identifier's text, which is the runner's.
TEST_F(WindowsOwners, WhatTheRunMakesIsTheRunners) {
    ASSERT_FALSE(token.user.empty());
    write_file(scratch / "a.ini", "x");
    Look file = look_at_name("a.ini");
    ASSERT_EQ(file.owner.rfind("S-1-", 0), 0u) << file.owner;
    EXPECT_TRUE(file.owner == token.user || (token.elevated && file.owner == ADMINISTRATORS)) << file.owner;
    EXPECT_TRUE(is_runners(file.owner)) << file.owner;
    EXPECT_EQ(file.group.rfind("S-1-", 0), 0u) << file.group;
    Look folder_look;
    ASSERT_EQ(look_at_handle(folder, &folder_look), 0);
    EXPECT_TRUE(is_runners(folder_look.owner)) << folder_look.owner;
    NewFile made;
    ASSERT_EQ(create_new_file_at(folder, "a.B1", 0600, &made, "a"), 0);
    Look generation;
    ASSERT_EQ(look_at_handle(made.handle, &generation), 0);
    EXPECT_TRUE(is_runners(generation.owner)) << generation.owner;
    // The open's own look tells the same.
    ASSERT_EQ(link_new_file(made), 0);
    close_file(made.handle);
    Opened opened = open_at(folder, "a.B1", Opening::GENERATION);
    ASSERT_GE(opened.handle, 0);
    EXPECT_EQ(opened.look.owner, generation.owner);
    close_file(opened.handle);
}

// Only the token's user is the runner, and the Administrators group as
// well where the token is elevated; any other owner, a made-up one, the
// system's, everyone's, or one that could not be read, is not.
TEST_F(WindowsOwners, OnlyTheTokensUserAndForAnElevatedRunTheAdministratorsAreTheRunners) {
    const struct {
        std::string owner;
        bool runners;
    } cases[] = {
        {token.user, true},
        {ADMINISTRATORS, token.elevated},
        {MADE_UP, false},
        {LOCAL_SYSTEM, false},
        {EVERYONE, false},
        {"", false},
        {token.user + "0", false},
    };
    for (const auto& entry : cases) EXPECT_EQ(is_runners(entry.owner), entry.runners) << entry.owner;
}

// A line names an owner by its account, DOMAIN\name, where the system
// knows one, else by the identifier itself.
TEST_F(WindowsOwners, AnOwnerIsNamedByItsAccountOrItsIdentifier) {
    for (const std::string& owner : {token.user, std::string(LOCAL_SYSTEM)}) {
        std::string account = account_of(owner);
        ASSERT_FALSE(account.empty()) << owner;
        EXPECT_EQ(owner_shown(owner), "user " + account) << owner;
    }
    EXPECT_EQ(owner_shown(MADE_UP), std::string("user ") + MADE_UP);
    EXPECT_EQ(owner_shown(""), "an unknown user");
}

// Whether others may write a file is read from its access list: an entry
// that lets everyone write counts, the owner's and the system's do not.
// On real files, a second name and such a list make a file no generation.
TEST_F(WindowsOwners, AFileThatOthersMayWriteIsToldByItsAccessList) {
    write_file(scratch / "a.B1", "1");
    write_file(scratch / "a.B2", "2");
    const std::wstring user = std::filesystem::path(token.user).wstring();
    ASSERT_TRUE(set_list(scratch / "a.B1", L"D:(A;;FA;;;SY)(A;;FA;;;" + user + L")"));
    ASSERT_TRUE(set_list(scratch / "a.B2", L"D:(A;;FA;;;" + user + L")(A;;FA;;;WD)"));
    Look own = look_at_name("a.B1");
    Look writable = look_at_name("a.B2");
    EXPECT_FALSE(own.others_may_write);
    EXPECT_TRUE(writable.others_may_write);
    EXPECT_EQ(trust_of_generation(own, own.owner), Trust::TRUSTED);
    EXPECT_EQ(trust_of_generation(writable, writable.owner), Trust::TRUSTED);
    ASSERT_TRUE(CreateHardLinkW((scratch / "b.ini").wstring().c_str(), (scratch / "a.B1").wstring().c_str(), nullptr));
    ASSERT_TRUE(CreateHardLinkW((scratch / "c.ini").wstring().c_str(), (scratch / "a.B2").wstring().c_str(), nullptr));
    Look own_linked = look_at_name("a.B1");
    Look writable_linked = look_at_name("a.B2");
    EXPECT_EQ(own_linked.links, 2u);
    EXPECT_EQ(trust_of_generation(own_linked, own_linked.owner), Trust::TRUSTED);
    EXPECT_EQ(trust_of_generation(writable_linked, writable_linked.owner), Trust::SHARED_WRITABLE);
    std::filesystem::create_directory(scratch / "a.B3");
    EXPECT_EQ(trust_of_generation(look_at_name("a.B3"), own.owner), Trust::NOT_REGULAR);
}

// The rule on the looks Windows gives, for what Wine cannot make: other
// owners' files (each look as the look at such a file would be).
TEST_F(WindowsOwners, TheRuleDecidesOnWindowsOwners) {
    auto look_of = [](EntryKind kind, const std::string& owner, unsigned long links = 1, bool others_may_write = false) {
        Look look;
        look.kind = kind;
        look.other_kind = "a device";
        look.owner = owner;
        look.links = links;
        look.others_may_write = others_may_write;
        return look;
    };
    const std::string runner = token.user;
    const struct {
        const char* what;
        Look look;
        std::string set_owner;
        Trust generation;
        Trust leftover;
    } cases[] = {
        {"the runner's", look_of(EntryKind::REGULAR_FILE, runner), runner, Trust::TRUSTED, Trust::TRUSTED},
        {"another's in the runner's set", look_of(EntryKind::REGULAR_FILE, MADE_UP), runner, Trust::OTHER_OWNER,
         Trust::OTHER_OWNER},
        {"the runner's in another's set", look_of(EntryKind::REGULAR_FILE, runner), MADE_UP, Trust::OTHER_OWNER,
         Trust::TRUSTED},
        {"another's in their own set", look_of(EntryKind::REGULAR_FILE, MADE_UP), MADE_UP, Trust::TRUSTED,
         Trust::TRUSTED},
        {"the system's in the runner's set", look_of(EntryKind::REGULAR_FILE, LOCAL_SYSTEM), runner,
         Trust::OTHER_OWNER, Trust::OTHER_OWNER},
        {"of an owner that cannot be read", look_of(EntryKind::REGULAR_FILE, ""), runner, Trust::OTHER_OWNER,
         Trust::OTHER_OWNER},
        {"a link", look_of(EntryKind::SYMBOLIC_LINK, runner), runner, Trust::NOT_REGULAR, Trust::NOT_REGULAR},
        {"a folder", look_of(EntryKind::FOLDER, runner), runner, Trust::NOT_REGULAR, Trust::NOT_REGULAR},
        {"a device", look_of(EntryKind::OTHER, ""), runner, Trust::NOT_REGULAR, Trust::NOT_REGULAR},
        {"two names, others may write", look_of(EntryKind::REGULAR_FILE, runner, 2, true), runner,
         Trust::SHARED_WRITABLE, Trust::SHARED_WRITABLE},
        {"two names, the owner's alone", look_of(EntryKind::REGULAR_FILE, runner, 2, false), runner, Trust::TRUSTED,
         Trust::TRUSTED},
        {"one name, others may write", look_of(EntryKind::REGULAR_FILE, runner, 1, true), runner, Trust::TRUSTED,
         Trust::TRUSTED},
        {"the administrators' in their set", look_of(EntryKind::REGULAR_FILE, ADMINISTRATORS), ADMINISTRATORS,
         Trust::TRUSTED, Trust::TRUSTED},
        {"the administrators' in the runner's set", look_of(EntryKind::REGULAR_FILE, ADMINISTRATORS), runner,
         Trust::OTHER_OWNER, token.elevated ? Trust::TRUSTED : Trust::OTHER_OWNER},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(trust_of_generation(entry.look, entry.set_owner), entry.generation) << entry.what;
        EXPECT_EQ(trust_of_leftover(entry.look, entry.set_owner), entry.leftover) << entry.what;
    }
}

// Who may own a set kept for a file, and whether the file is the set's:
// the runner (and for an elevated run the Administrators) always, another
// owner only for a file of their own.
TEST_F(WindowsOwners, ASetIsTheRunnersOrTheFileOwners) {
    const std::string runner = token.user;
    const struct {
        std::string set_owner;
        std::string file_owner;
        bool may_own;
        bool file_is_the_sets;
    } cases[] = {
        {runner, runner, true, true},
        {runner, MADE_UP, true, false},
        {MADE_UP, MADE_UP, true, true},
        {MADE_UP, runner, false, true},
        {MADE_UP, LOCAL_SYSTEM, false, false},
        {ADMINISTRATORS, runner, token.elevated, true},
        {runner, ADMINISTRATORS, true, token.elevated},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.set_owner + " / " + entry.file_owner);
        EXPECT_EQ(may_own_set(entry.set_owner, entry.file_owner), entry.may_own);
        EXPECT_EQ(file_is_the_sets(entry.file_owner, entry.set_owner), entry.file_is_the_sets);
    }
}

// The lines name Windows owners as owner_shown does: an account, or the
// identifier where none is known.
TEST_F(WindowsOwners, TheRulesLinesNameWindowsOwners) {
    Look other;
    other.kind = EntryKind::REGULAR_FILE;
    other.owner = MADE_UP;
    other.links = 1;
    EXPECT_EQ(refusal("s.B4", other, Trust::OTHER_OWNER, "s.conf"),
              std::string("s.B4 belongs to user ") + MADE_UP + ", not to the owner of s.conf");
    Look device;
    device.kind = EntryKind::OTHER;
    device.other_kind = "a device";
    EXPECT_EQ(what_stands("NUL.B1", device, Trust::NOT_REGULAR), "NUL.B1 is a device of an unknown user");
    Look own;
    own.kind = EntryKind::SYMBOLIC_LINK;
    own.owner = token.user;
    EXPECT_EQ(what_stands("s.B1", own, Trust::NOT_REGULAR),
              "s.B1 is a symbolic link of user " + account_of(token.user));
}

}  // namespace
