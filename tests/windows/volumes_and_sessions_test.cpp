// What the repair and the console rely on where a Windows volume or
// session differs from NTFS in a user's own session: the file IDs of FAT
// and exFAT, which a rename to a longer name can change, and session 0,
// whose consoles nobody sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/paths.h"
#include "platform/temporary_names.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_console.h"
#include "platform/windows/windows_files.h"

namespace {

// The directory entries a name takes on FAT: one for its short name and
// one for each 13 UTF-16 units of its long name; on exFAT two, and one for
// each 15 units. More entries is what moves a renamed file's entries, and
// so its file ID there.
std::size_t fat_entries(const std::string& name) { return 1 + (wide(name).size() + 12) / 13; }
std::size_t exfat_entries(const std::string& name) { return 2 + (wide(name).size() + 14) / 15; }

// A marker carries the number (file ID) of a file that gets its name by a
// rename from a temporary name: the new top generation of a rotation, the
// file a restore puts in the file's place, the backup an in-place restore
// keeps the file's content in. FAT changes a file's ID only on a rename to
// a name that takes more directory entries (BY_HANDLE_FILE_INFORMATION's
// remarks), and exFAT keeps a file's entries where the new name fits. So
// each such temporary name takes at least the entries of the name it
// becomes, a cut one included, for names of every length; and a rotation's
// renames down, which the kept backup goes through, never lengthen a name.
TEST(WindowsVolumes, ARenameThatAMarkerReliesOnNeverTakesMoreDirectoryEntries) {
    const std::string tags[] = {NEW_FILE_TAG, "r255-iffffffffffffffff-gff-pffffffffffffffff", "w255-bffffffffffffffff"};
    for (const char* unit : {"a", "\xe6\x97\xa5"}) {  // ASCII, and a character of three bytes
        std::string stem;
        for (std::size_t length = 1; length <= LONGEST_NAME - 4; ++length) {
            stem += unit;
            for (const std::string& name : {stem + ".B1", stem + ".ini", stem}) {
                if (wide(name).size() > LONGEST_NAME) continue;
                for (const std::string& tag : tags) {
                    std::string temporary = temporary_name_for(name, tag, LONGEST_NAME, stem + ".ini");
                    ASSERT_GE(wide(temporary).size(), wide(name).size()) << name.size() << " " << tag;
                    ASSERT_GE(fat_entries(temporary), fat_entries(name)) << name.size() << " " << tag;
                    ASSERT_GE(exfat_entries(temporary), exfat_entries(name)) << name.size() << " " << tag;
                }
            }
        }
    }
    // The renames down of a rotation: generation n to n - 1, in hexadecimal.
    for (int number = 2; number <= 255; ++number) {
        char higher[8];
        char lower[8];
        std::snprintf(higher, sizeof higher, "%x", number);
        std::snprintf(lower, sizeof lower, "%x", number - 1);
        EXPECT_LE(std::string(lower).size(), std::string(higher).size()) << number;
    }
}

// Session 0 has no desktop that a user sees: a console there (which the
// system gives a scheduled task's program) is nobody's, and the lines go to
// standard error; a user's session's console is seen.
TEST(WindowsSessions, OnlyAConsoleOutsideSessionZeroIsSeen) {
    EXPECT_FALSE(console_is_seen_in(0));
    for (unsigned long session : {1ul, 2ul, 7ul}) EXPECT_TRUE(console_is_seen_in(session)) << session;
}

}  // namespace
