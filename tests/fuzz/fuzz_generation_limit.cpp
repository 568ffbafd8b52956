// The limit parser agrees with a wide-integer reading of the same rules:
// white space (9 to 13 and blank), one sign, digits, wrapping modulo 2^32.
#include "tests/fuzz/require.h"
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the parser sees a C string
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= 9 && text[at] <= 13))) ++at;
    bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    std::uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = (value * 10 + static_cast<std::uint64_t>(text[at] - '0')) % (std::uint64_t{1} << 32);
    }
    if (negative) value = ((std::uint64_t{1} << 32) - value) % (std::uint64_t{1} << 32);
    std::int64_t expected = value >= (std::uint64_t{1} << 31) ? static_cast<std::int64_t>(value) - (std::int64_t{1} << 32)
                                                               : static_cast<std::int64_t>(value);
    REQUIRE(parse_generation_limit(text.c_str()) == expected);
    return 0;
}
