// The limit parser agrees with a wide-integer reading of the same rules:
// white space (9 to 13 and blank), one sign, digits, saturating at the ends
// of the 32-bit range; and a '-' before digits never gives a positive limit.
#include "tests/fuzz/require.h"
#include <cstddef>
#include <algorithm>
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
    // Once past 2^31 the digits can only make it larger: stop counting there.
    std::uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (value <= (std::uint64_t{1} << 31)) value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    }
    std::int64_t expected = negative ? -static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::uint64_t{1} << 31))
                                     : static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT32_MAX));
    std::int32_t limit = parse_generation_limit(text.c_str());
    REQUIRE(limit == expected);
    REQUIRE(!negative || limit <= 0);
    return 0;
}
