// The program's strings are WTF-8: every UTF-16 name, a lone surrogate
// included, converts to it and back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <windows.h>

#include "platform/paths.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_files.h"
#include "tests/windows/windows_harness.h"

namespace {

TEST(WindowsWideText, CharactersAndLoneSurrogatesConvertBothWays) {
    const struct {
        std::string narrow;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"CONFIG.SYS", L"CONFIG.SYS"},
        {"\xc3\xa4rger", L"\u00e4rger"},
        {"\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},
        {"\xf0\x9f\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},  // a pair: one character
        {"a\xed\xa0\x80" "b", std::wstring{L'a', wchar_t(0xD800), L'b'}},      // a lone high surrogate
        {"\xed\xb0\x80", std::wstring{wchar_t(0xDC00)}},                       // a lone low one
        {"x\xed\xa0\xbd", std::wstring{L'x', wchar_t(0xD83D)}},                // high at the end
        {"\xed\xb8\x80\xed\xa0\xbd", std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}},  // low before high
        {"\xef\xbf\xbd", std::wstring{wchar_t(0xFFFD)}},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(wide(entry.narrow), entry.wide) << entry.narrow;
        EXPECT_EQ(narrow(entry.wide), entry.narrow) << entry.narrow;
        EXPECT_EQ(wide(narrow(entry.wide)), entry.wide) << entry.narrow;
    }
}

// A byte that starts no well-formed sequence stands for itself as U+FFFD:
// stray continuations, overlong forms, a sequence cut short, code points
// beyond Unicode.
TEST(WindowsWideText, MalformedBytesBecomeReplacementCharacters) {
    const std::wstring R(1, wchar_t(0xFFFD));
    const struct {
        std::string narrow;
        std::wstring wide;
    } cases[] = {
        {"\xff", R},
        {"\x80" "a", R + L"a"},
        {"\xc0\xaf", R + R},
        {"\xe0\x80\xaf", R + R + R},
        {"a\xc3", L"a" + R},
        {"\xe6\x97", R + R},
        {"\xf4\x90\x80\x80", R + R + R + R},
        {"\xf5\x80", R + R},
    };
    for (const auto& entry : cases) EXPECT_EQ(wide(entry.narrow), entry.wide) << entry.narrow;
}

TEST(WindowsWideText, UpperCaseKeepsWhatHasNoCase) {
    EXPECT_EQ(upper_case(L"notes.b1"), L"NOTES.B1");
    EXPECT_EQ(upper_case(L"\u00e4rger"), L"\u00c4RGER");
    const std::wstring lone{L'a', wchar_t(0xD800), L'.', L'b'};
    EXPECT_EQ(upper_case(lone), (std::wstring{L'A', wchar_t(0xD800), L'.', L'B'}));
    EXPECT_EQ(upper_case(L"\u65e5\u672c"), L"\u65e5\u672c");
}

// A name whose full path reaches MAX_PATH is handed on as that full path
// with the "\\?\\" prefix, in which the system takes no "/", "." or "..",
// so they are resolved first; shorter names go as they are.
TEST(WindowsWideText, ALongPathIsHandedOnInTheExtendedForm) {
    const std::string long_part = std::string(120, 'a') + "\\" + std::string(120, 'b') + "\\" + std::string(40, 'c');
    const std::wstring wide_part = wide(long_part);
    const struct {
        std::string name;
        std::wstring system;
    } cases[] = {
        {"C:\\short\\a.ini", L"C:\\short\\a.ini"},
        {"a.ini", L"a.ini"},
        {"C:\\" + long_part, L"\\\\?\\C:\\" + wide_part},
        {"C:/x/../" + long_part, L"\\\\?\\C:\\" + wide_part},
        {"C:\\.\\" + long_part, L"\\\\?\\C:\\" + wide_part},
        {"\\\\server\\share\\" + long_part, L"\\\\?\\UNC\\server\\share\\" + wide_part},
        {"\\\\?\\C:\\x/y", L"\\\\?\\C:\\x/y"},
    };
    for (const auto& entry : cases) EXPECT_EQ(system_name(entry.name), entry.system) << entry.name.substr(0, 30);
    // A relative name is taken from the current folder.
    std::wstring current(MAX_PATH * 4, L'\0');
    current.resize(GetCurrentDirectoryW(static_cast<DWORD>(current.size()), &current[0]));
    if (current.back() != L'\\') current += L'\\';
    EXPECT_EQ(system_name(long_part), L"\\\\?\\" + current + wide_part);
}

// Which names the system takes for a device: the part before the first
// dot or colon, less its trailing blanks, in any case; and which of them
// are a device's name alone, as a user types a device.
TEST(WindowsNames, DeviceNamesAreToldAsTheSystemReadsThem) {
    const struct {
        const wchar_t* name;
        bool device;
        bool alone;
    } cases[] = {
        {L"NUL", true, true},          {L"nul", true, true},         {L"NUL:", true, true},
        {L"nul ", true, true},         {L"COM1", true, true},        {L"lpt9", true, true},
        {L"CONOUT$", true, true},      {L"COM\u00b9", true, true},   {L"aux.txt", true, false},
        {L"nul.ini", true, false},     {L"COM1.cfg", true, false},   {L"con .log", true, false},
        {L"prn.", true, true},         {L"COM0", false, false},      {L"COM10", false, false},
        {L"nullify.ini", false, false}, {L"auxiliary", false, false}, {L"x.aux", false, false},
        {L"", false, false},
    };
    for (const auto& entry : cases) {
        std::string shown = narrow(entry.name);
        EXPECT_EQ(is_device_name(entry.name), entry.device) << shown;
        EXPECT_EQ(is_device_alone(entry.name), entry.alone) << shown;
    }
}

// An entry of a folder goes to the file functions as the folder's full
// path in the extended form and the name exactly as it is; a device's name
// alone is the device where no file of that name is there, and a path
// with a separator goes as system_name gives it.
TEST(WindowsNames, AFoldersEntryGoesInTheExtendedFormAsItIs) {
    std::wstring current(MAX_PATH * 4, L'\0');
    current.resize(GetCurrentDirectoryW(static_cast<DWORD>(current.size()), &current[0]));
    if (current.back() != L'\\') current += L'\\';
    const struct {
        std::string folder;
        std::string name;
        std::wstring system;
    } cases[] = {
        {"C:\\dir", "dot.ini.", L"\\\\?\\C:\\dir\\dot.ini."},
        {"C:\\dir\\", "trail.ini ", L"\\\\?\\C:\\dir\\trail.ini "},
        {"C:/dir/./sub/..", "aux.txt", L"\\\\?\\C:\\dir\\aux.txt"},
        {"\\\\server\\share", "COM1.cfg", L"\\\\?\\UNC\\server\\share\\COM1.cfg"},
        {"\\\\?\\C:\\x", "a.B1", L"\\\\?\\C:\\x\\a.B1"},
        {".", "a.ini", L"\\\\?\\" + current + L"a.ini"},
        {"C:\\keepgen-no-such-folder", "NUL", L"C:\\keepgen-no-such-folder\\NUL"},
        {"C:\\dir", "..\\up\\a.ini", L"C:\\dir\\..\\up\\a.ini"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(system_name_in(entry.folder, entry.name), entry.system) << entry.folder << " " << entry.name;
    }
}

// A short name's own part becomes the file's long name, its folder part
// staying as typed; a long name, one that only looks short, one of no file
// and a pattern stay as they are.
TEST(WindowsNames, AShortNameIsTakenForTheFilesLongName) {
    ScratchFolder scratch;
    write_file(scratch / "longfilename.ini", "x");
    write_file(scratch / "real~name.ini", "y");
    wchar_t short_path[MAX_PATH];
    DWORD length = GetShortPathNameW((scratch / "longfilename.ini").wstring().c_str(), short_path, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::string short_name = narrow(std::filesystem::path(std::wstring(short_path, length)).filename().wstring());
    if (short_name == "longfilename.ini") GTEST_SKIP() << "the file system gives no short names";
    std::string folder = scratch.path().string();
    const struct {
        std::string name;
        std::string long_name;
    } cases[] = {
        {folder + "\\" + short_name, folder + "\\longfilename.ini"},
        {folder + "/" + short_name, folder + "/longfilename.ini"},
        {folder + "\\longfilename.ini", folder + "\\longfilename.ini"},
        {folder + "\\LONGFILENAME.INI", folder + "\\LONGFILENAME.INI"},
        {folder + "\\real~name.ini", folder + "\\real~name.ini"},
        {folder + "\\none~1.ini", folder + "\\none~1.ini"},
        {folder + "\\*~*.ini", folder + "\\*~*.ini"},
        {"3", "3"},
    };
    for (const auto& entry : cases) EXPECT_EQ(long_name_of(entry.name), entry.long_name) << entry.name;
}

}  // namespace
