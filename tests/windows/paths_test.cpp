// Names as Windows reads them: backslashes and drive letters end the folder
// part, and case does not tell names apart.
#include <gtest/gtest.h>

#include <cctype>
#include <cwchar>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <windows.h>

#include "generations/generations.h"
#include "platform/console.h"
#include "platform/error_texts.h"
#include "platform/file_services.h"
#include "platform/paths.h"
#include "tests/windows/windows_harness.h"

namespace {

TEST(WindowsPaths, TheFolderPartEndsAtASeparatorOrADrive) {
    const struct {
        const char* path;
        std::size_t folder_length;
        const char* folder;
    } cases[] = {
        {"CONFIG.SYS", 0, "."},          {"C:CONFIG.SYS", 2, "C:"},       {"C:\\CONFIG.SYS", 3, "C:\\"},
        {"\\CONFIG.SYS", 1, "\\"},       {"/CONFIG.SYS", 1, "/"},         {"OS2\\OS2.INI", 4, "OS2"},
        {"a/b\\c.ini", 4, "a/b"},        {"C:\\OS2\\OS2.INI", 7, "C:\\OS2"}, {"1:x", 0, "."},
    };
    for (const auto& entry : cases) {
        std::string path = entry.path;
        std::size_t length = folder_part_length(path);
        EXPECT_EQ(length, entry.folder_length) << entry.path;
        EXPECT_EQ(folder_named_by(path.substr(0, length)), entry.folder) << entry.path;
    }
}

TEST(WindowsPaths, TheStemComesFromTheFilesOwnName) {
    const struct {
        const char* specification;
        const char* stem;
    } cases[] = {
        {"C:CONFIG.SYS", "C:CONFIG"},
        {"C:\\MY.DIR\\SETUP.INI", "C:\\MY.DIR\\SETUP"},
        {"my.dir/setup.ini", "my.dir/setup"},
        {".\\config.sys", ".\\config"},
    };
    for (const auto& entry : cases) EXPECT_EQ(generation_stem(entry.specification), entry.stem) << entry.specification;
}

TEST(WindowsPaths, NamesCompareWithoutRegardToCase) {
    EXPECT_EQ(name_as_compared("notes.b1"), name_as_compared("NOTES.B1"));
    EXPECT_EQ(name_as_compared("\xc3\xa4rger.ini"), name_as_compared("\xc3\x84RGER.INI"));  // ä and Ä
    EXPECT_NE(name_as_compared("notes.b1"), name_as_compared("notes.b2"));
    // So a file named as a generation in another case is one of its own,
    // told by its name before anything is looked at.
    const struct {
        const char* name;
        bool generation;
    } cases[] = {{"notes.b1", true}, {"NOTES.BA", true}, {"notes.b0", false}, {"notes.bx", false}};
    for (const auto& entry : cases) {
        GenerationFolder unopened;
        FileAtHand file;
        file.specification = file.own_name = file.name = entry.name;
        file.look.kind = EntryKind::REGULAR_FILE;
        file.look.links = 1;
        EXPECT_EQ(is_one_of_its_generations(unopened, file, stem_set_of(entry.name)), entry.generation) << entry.name;
    }
}

// Room for generation names is counted in UTF-16 units, as the file
// systems count a name's length: a stem of 85 Japanese characters (255
// bytes of UTF-8) leaves room for every number.
TEST(WindowsPaths, RoomForGenerationNamesIsCountedInUtf16Units) {
    std::string japanese;
    for (int index = 0; index < 85; ++index) japanese += "\xe6\x97\xa5";  // U+65E5
    EXPECT_EQ(name_length(japanese), 85u);
    EXPECT_EQ(name_length("\xf0\x9f\x98\x80"), 2u);  // outside the BMP: a pair of units
    const struct {
        std::string stem;
        int highest;
    } cases[] = {
        {japanese, 255},
        {std::string(251, 'n'), 255},
        {std::string(252, 'n'), 0xf},
        {std::string(253, 'n'), 0},
        {"C:\\folder\\" + std::string(252, 'n'), 0xf},
    };
    // The room the folder's own file system gives.
    ScratchFolder scratch;
    GenerationFolder folder;
    ASSERT_EQ(open_generation_folder(folder, (scratch / "a.ini").string().c_str()), 0);
    for (const auto& entry : cases) {
        EXPECT_EQ(highest_fitting_generation(folder, stem_set_of((entry.stem + ".ini").c_str())), entry.highest)
            << entry.stem.size();
    }
}

// keepgen.exe, or keepgen-history.exe, built beside the tests.
std::wstring keepgen_program(const std::wstring& name = L"keepgen") {
    std::vector<wchar_t> own(32768);
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    std::wstring program(own.begin(), own.end());
    return program.substr(0, program.find_last_of(L"\\/") + 1) + name + L".exe";
}

// The programs of the ZIP, and a part of each one's description.
const struct {
    const wchar_t* name;
    const char* shown;
    const wchar_t* described;
} PROGRAMS[] = {
    {L"keepgen", "keepgen", L"backup generations"},
    {L"keepgen-history", "keepgen-history", L"restores keepgen's generations"},
};

// keepgen.exe and keepgen-history.exe carry a manifest that declares them
// aware of long paths, so that where the system allows them, paths past
// 260 characters work without the "\\?\\" prefix too.
TEST(WindowsManifest, KeepgenDeclaresItselfAwareOfLongPaths) {
    for (const auto& each : PROGRAMS) {
        SCOPED_TRACE(each.shown);
        std::wstring program = keepgen_program(each.name);
        HMODULE image = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(image, nullptr) << GetLastError();
        HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
        ASSERT_NE(found, nullptr);
        const char* text = static_cast<const char*>(LockResource(LoadResource(image, found)));
        std::string manifest(text, SizeofResource(image, found));
        FreeLibrary(image);
        EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest;
        EXPECT_NE(manifest.find("xmlns:ws2=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\""), std::string::npos);
        EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    }
}

// keepgen.exe and keepgen-history.exe tell Explorer's properties, and
// anything that asks, which program and version each is: the project's
// version in numbers and in text, its own name and description, and its
// licence.
TEST(WindowsVersionResource, KeepgenCarriesTheProjectsVersionNameAndLicence) {
    for (const auto& each : PROGRAMS) {
        SCOPED_TRACE(each.shown);
        std::wstring program = keepgen_program(each.name);
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
        ASSERT_GT(size, 0u) << GetLastError();
        std::vector<BYTE> data(size);
        ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, data.data())) << GetLastError();
        void* found = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", &found, &length));
        ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(found);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        const DWORD high = (KEEPGEN_VERSION_MAJOR << 16) | KEEPGEN_VERSION_MINOR;
        const DWORD low = KEEPGEN_VERSION_PATCH << 16;
        EXPECT_EQ(fixed->dwFileVersionMS, high);
        EXPECT_EQ(fixed->dwFileVersionLS, low);
        EXPECT_EQ(fixed->dwProductVersionMS, high);
        EXPECT_EQ(fixed->dwProductVersionLS, low);
        EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

        // The strings of the one language the translation table names.
        ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &found, &length));
        ASSERT_EQ(length, 4u);
        const WORD* translation = static_cast<const WORD*>(found);
        wchar_t block[64];
        swprintf(block, sizeof block / sizeof block[0], L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
        const struct {
            const wchar_t* key;
            std::wstring expected;  // the whole value, or a part of it where `whole` is false
            bool whole;
        } cases[] = {
            {L"ProductName", L"keepgen", true},
            {L"FileVersion", KEEPGEN_VERSION_TEXT, true},
            {L"ProductVersion", KEEPGEN_VERSION_TEXT, true},
            {L"OriginalFilename", std::wstring(each.name) + L".exe", true},
            {L"InternalName", each.name, true},
            {L"FileDescription", each.described, false},
            {L"LegalCopyright", L"MIT (Expat)", false},
        };
        for (const auto& entry : cases) {
            wchar_t* value = nullptr;
            UINT characters = 0;
            std::wstring key = std::wstring(block) + entry.key;
            ASSERT_TRUE(VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &characters))
                << std::string(key.begin(), key.end());
            std::wstring text(value);
            if (entry.whole) {
                EXPECT_EQ(text, entry.expected);
            } else {
                EXPECT_NE(text.find(entry.expected), std::wstring::npos) << std::string(key.begin(), key.end());
            }
        }
    }
}

// The "N text" lines of set `wanted` (1, keepgen's reports; 2,
// keepgen-history's reasons) of a catalogue source, by number.
std::map<int, std::string> report_texts(const char* path, int wanted = 1) {
    std::ifstream source(path);
    EXPECT_TRUE(source.good()) << path;
    std::map<int, std::string> texts;
    std::string line;
    int set = 1;
    while (std::getline(source, line)) {
        if (line.rfind("$set ", 0) == 0) set = std::stoi(line.substr(5));
        if (set != wanted || line.empty() || line[0] < '0' || line[0] > '9') continue;
        std::size_t blank = line.find(' ');
        texts[std::stoi(line.substr(0, blank))] = line.substr(blank + 1);
    }
    return texts;
}

// The message table compiled into the executable holds every text of the
// Windows catalogue source's first set (keepgen's reports), unchanged, and
// that source has a text for every error number that the Linux one has.
TEST(WindowsMessageTable, HoldsEveryTextOfTheCatalogueSource) {
    std::map<int, std::string> texts = report_texts(KEEPGEN_MESSAGE_SOURCE);
    EXPECT_GT(texts.size(), 0u);
    for (const auto& [number, expected] : texts) {
        const char* text = nullptr;
        ASSERT_EQ(catalogue_text(number, &text), TextLookup::FOUND) << number;
        EXPECT_EQ(std::string(text), expected) << number;
    }
    for (const auto& entry : report_texts(KEEPGEN_LINUX_MESSAGE_SOURCE)) {
        EXPECT_EQ(texts.count(entry.first), 1u) << "no Windows text for error number " << entry.first;
    }
    const char* text = nullptr;
    EXPECT_EQ(catalogue_text(1, &text), TextLookup::NO_TEXT);
}

// keepgen-history's reasons are in the table too, apart from keepgen's
// reports: every one of the Windows source's second set, a Windows one for
// each number the Linux source has, none that keepgen's lookups find.
TEST(WindowsMessageTable, HoldsTheHistoryToolsReasonsApart) {
    std::map<int, std::string> texts = report_texts(KEEPGEN_MESSAGE_SOURCE, 2);
    EXPECT_GT(texts.size(), 0u);
    for (const auto& [number, expected] : texts) {
        const char* text = nullptr;
        ASSERT_EQ(history_catalogue_text(number, &text), TextLookup::FOUND) << number;
        EXPECT_EQ(std::string(text), expected) << number;
        const char* report = nullptr;
        ASSERT_EQ(catalogue_text(number, &report), TextLookup::FOUND) << number;
        EXPECT_NE(std::string(report), expected) << number;
    }
    for (const auto& entry : report_texts(KEEPGEN_LINUX_MESSAGE_SOURCE, 2)) {
        EXPECT_EQ(texts.count(entry.first), 1u) << "no Windows reason for error number " << entry.first;
    }
    const char* text = nullptr;
    EXPECT_EQ(history_catalogue_text(ERR_SYSTEM, &text), TextLookup::NO_TEXT);
    EXPECT_EQ(catalogue_text(1000 + ERR_NOT_FOUND, &text), TextLookup::NO_TEXT);
}

// The words of a text, in lower case: runs of letters, digits and '_'.
std::set<std::string> words_of(const std::string& text) {
    std::set<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

// The Windows texts give Windows advice: none names a Unix command, a
// manual page ("errno(3)"), an errno or signal name, or a Unix path. Every
// text of the table is looked at, as compiled, keepgen-history's reasons
// (from 1000 on here) too. The one for 60 has the single "%d" that the
// report fills with the Windows error code, and no other '%'.
TEST(WindowsMessageTable, NoTextNamesAUnixCommandOrManual) {
    const char* const unix_words[] = {
        "ulimit", "errno", "chmod", "chown", "chgrp", "chattr", "lsattr", "setfacl", "getfacl", "setfattr",
        "getfattr", "umask", "sudo", "su", "mount", "umount", "df", "du", "ls", "lsof", "fuser", "stty", "man",
        "gencat", "inode", "sigint", "sigterm", "sighup", "sigkill", "eacces", "enospc", "emfile", "enfile",
        "exdev", "ebusy", "enoent", "efbig", "edquot", "eperm", "erofs", "eio",
    };
    const char* const unix_paths[] = {"/dev/", "/proc/", "/etc/", "/tmp/", "/usr/", "/var/"};
    int texts = 0;
    for (int number = 0; number < 2000; ++number) {
        const char* found = nullptr;
        TextLookup lookup = number < 1000 ? catalogue_text(number, &found) : history_catalogue_text(number - 1000, &found);
        if (lookup != TextLookup::FOUND) continue;
        ++texts;
        std::string text(found);
        std::set<std::string> words = words_of(text);
        for (const char* word : unix_words) {
            EXPECT_EQ(words.count(word), 0u) << number << " names " << word << ": " << text;
        }
        for (const char* path : unix_paths) EXPECT_EQ(text.find(path), std::string::npos) << number << ": " << text;
        // A manual page's section in parentheses after its name.
        for (std::size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
            bool section = open > 0 && std::isalpha(static_cast<unsigned char>(text[open - 1])) &&
                           open + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[open + 1])) &&
                           text[open + 2] == ')';
            EXPECT_FALSE(section) << number << ": " << text;
        }
        std::size_t insertion = text.find("%d");
        if (number == ERR_SYSTEM) {
            ASSERT_NE(insertion, std::string::npos) << text;
            EXPECT_EQ(text.find('%', insertion + 2), std::string::npos) << text;
            EXPECT_EQ(text.find('%'), insertion) << text;
        } else {
            EXPECT_EQ(text.find('%'), std::string::npos) << number << ": " << text;
        }
    }
    EXPECT_GT(texts, 0);
}

// A report keeps REPORT_TEXT_LIMIT bytes of its text: every text fits
// whole, the one for 60 with the longest error code (ten digits) at its
// "%d".
TEST(WindowsMessageTable, EveryTextFitsAReportWhole) {
    int texts = 0;
    for (int number = 0; number < 1000; ++number) {
        const char* text = nullptr;
        if (catalogue_text(number, &text) != TextLookup::FOUND) continue;
        ++texts;
        std::size_t length = std::string(text).size() + (number == ERR_SYSTEM ? 10 - 2 : 0);
        EXPECT_LE(length, REPORT_TEXT_LIMIT) << number << ": " << text;
    }
    EXPECT_GT(texts, 0);
}

}  // namespace
