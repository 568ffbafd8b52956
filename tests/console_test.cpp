/*
 * Pins down the exact text that format_message, shown_name and report_text produce, including
 * their limits on length. The formatting tests write into a local buffer and compare its content,
 * while the name tests run a table of inputs and expected outputs. The error tests go through
 * report_line, which passes the error number and system code in two globals rather than as
 * arguments, so both must be set before report_text is called.
 */
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "platform/console.h"
#include "platform/file_services.h"

namespace {

TEST(FormatMessage, ProducesTheProgramsConversions) {
    char buffer[64];
    // The format_message call in the argument finishes before this body reads buffer, so the
    // returned length and the text belong to the same call.
    auto formatted = [&](int length) {
        EXPECT_EQ(static_cast<std::size_t>(length), std::strlen(buffer));
        return std::string(buffer);
    };
    EXPECT_EQ(formatted(format_message(buffer, sizeof buffer, "%x|%x|%x|%x", 0u, 10u, 16u, 255u)), "0|a|10|ff");
    EXPECT_EQ(formatted(format_message(buffer, sizeof buffer, "Cannot alocate %u bytes", 65280u)),
              "Cannot alocate 65280 bytes");
    EXPECT_EQ(formatted(format_message(buffer, sizeof buffer, "%ld %ld", -1L, 2147483647L)), "-1 2147483647");
    // Conversions inside an inserted argument must come out unchanged: only the format string
    // itself is scanned for them.
    EXPECT_EQ(formatted(format_message(buffer, sizeof buffer, "Processing %s..\n\r", "50%s\\%d")),
              "Processing 50%s\\%d..\n\r");
}

TEST(FormatMessage, NeverWritesPastTheDestination) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // A size of 8 holds seven characters and the terminator, filling buffer[0] to buffer[7];
    // buffer[8] is the first byte that must keep its '#'.
    format_message(buffer, 8, "Processing %s", "a-very-long-name");
    EXPECT_STREQ(buffer, "Process");
    EXPECT_EQ(buffer[8], '#');
}

TEST(ShownName, WritesControlCharactersAsVisibleEscapes) {
    // Names are std::string because one holds a NUL byte, which a plain C string would end at.
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain.conf", "plain.conf"},
        {"C:\\OS2\\OS2.INI", "C:\\OS2\\OS2.INI"},
        {"a\ab\bt\tn\nv\vf\fr\r", "a\\ab\\bt\\tn\\nv\\vf\\fr\\r"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b]0;OWNED\a\x1b[2J", "\\x1b]0;OWNED\\a\\x1b[2J"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 stays
        {"\xc2\x85next", "\\xc2\\x85next"},    // U+0085, a C1 control
        {"\xc2\xa0", "\xc2\xa0"},              // U+00A0 is no control
        {"\x9b" "2J", "\\x9b" "2J"},           // a lone C1 byte (CSI)
        {"\xe9t\xe9", "\xe9t\xe9"},            // Latin-1 bytes outside 0x80-0x9f stay
        {"\xc0\x9b", "\xc0\\x9b"},            // an overlong form is no UTF-8
        {"\xed\xa0\x80", "\xed\xa0\\x80"},  // nor is a surrogate
        {"\xe2\x82", "\xe2\\x82"},           // nor a sequence cut short
    };
    for (const auto& entry : cases) EXPECT_EQ(shown_name(entry.name), entry.shown) << entry.shown;
}

// The line report_error writes for `number`, its line end included.
std::string report_line(const char* prefix, int number, int system_code = 0) {
    // Setting both globals on every call keeps a value left by an earlier test out of this line.
    error_number = number;
    system_return_code = system_code;
    return std::string(report_text(prefix)) + "\n";
}

TEST(ReportError, WritesPrefixColonAndTheCataloguesTextAsOneLine) {
    EXPECT_EQ(report_line(" ", ERR_NOT_FOUND), " : The file or its folder does not exist.\n");
    EXPECT_EQ(report_line("Error finding latest file", ERR_IN_USE),
              "Error finding latest file: The file is in use by another process.\n");
    // With an empty prefix the colon and space go too.
    EXPECT_EQ(report_line("", ERR_NOT_FOUND), "The file or its folder does not exist.\n");
}

TEST(ReportError, HasATextForEveryErrorNumber) {
    for (int number : {ERR_IN_USE, ERR_NOT_FOUND, ERR_ACCESS, ERR_TOO_MANY_FILES, ERR_BAD_HANDLE, ERR_CROSS_DEVICE,
                       ERR_SHORT_WRITE, ERR_KEPT_CHANGING, ERR_SYSTEM}) {
        std::string line = report_line(" ", number);
        // The fallback text for an unknown number starts with "Message", so finding that word
        // means the catalogue lacks an entry.
        EXPECT_EQ(line.find("Message"), std::string::npos) << number << ": " << line;
        // The 3 covers the prefix " " with its ": ", and the 1 covers the line end.
        EXPECT_LE(line.size(), 3 + REPORT_TEXT_LIMIT + 1) << number;
    }
}

TEST(ReportError, PutsTheSystemCodeIntoTheSystemErrorText) {
    std::string line = report_line(" ", ERR_SYSTEM, 112);
    EXPECT_NE(line.find("112"), std::string::npos) << line;
    EXPECT_EQ(line.find("%d"), std::string::npos) << line;
}

TEST(ReportError, CutsThePrefixAfter94Characters) {
    std::string prefix(100, 'p');
    // Index 93 is the 94th character, so 'L' marks the last one kept: 93 + 1 + 2 for ": " gives
    // the 96 characters compared below.
    prefix[93] = 'L';
    std::string line = report_line(prefix.c_str(), ERR_NOT_FOUND);
    EXPECT_EQ(line.substr(0, 96), std::string(93, 'p') + "L: ");
}

TEST(ReportError, SaysSoWhenTheCatalogueHasNoTextForTheNumber) {
    EXPECT_EQ(report_line(" ", 99), " : Message not found in message file.\n");
    EXPECT_EQ(report_line(" ", 0), " : Message not found in message file.\n");
}

}  // namespace
