// Splitting never crashes, never invents text, and without quotes it is a
// plain split at runs of blanks and tabs with every other byte kept.
#include "tests/fuzz/require.h"
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/command_line.h"

// Splits the fuzzer's bytes behind a fixed program name, checks bounds that hold for any input,
// then, if no quote occurs, compares the arguments with those of a simple splitter of its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<Argument> arguments = split_command_line("keepgen", text);
    REQUIRE(!arguments.empty() && arguments[0].text == "keepgen" && !arguments[0].quoted);

    std::size_t total = 0;
    // Starts at 1 because the program name is not part of text.
    for (std::size_t index = 1; index < arguments.size(); ++index) total += arguments[index].text.size();
    REQUIRE(total <= text.size());

    if (text.find('"') == std::string::npos) {
        std::vector<std::string> expected;
        std::string current;
        bool open = false;
        for (char character : text) {
            if (character == ' ' || character == '\t') {
                // Only an open argument is stored, so two blanks in a row add no empty one.
                if (open) expected.push_back(current);
                current.clear();
                open = false;
            } else {
                current += character;
                open = true;
            }
        }
        if (open) expected.push_back(current);
        // The extra one is the program name; equal counts also keep index + 1 in range below.
        REQUIRE(arguments.size() == expected.size() + 1);
        for (std::size_t index = 0; index < expected.size(); ++index) {
            REQUIRE(arguments[index + 1].text == expected[index]);
            REQUIRE(!arguments[index + 1].quoted);
        }
    }
    return 0;
}
