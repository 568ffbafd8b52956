// The limit parser agrees with the C library's own reading of a decimal
// number (strtoll: white space, one sign, digits, saturating at the ends of
// its range), cut to the 32-bit range; and a '-' before digits never gives
// a positive limit.
#include "tests/fuzz/require.h"
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::setlocale(LC_ALL, "C");  // white space is then exactly 9 to 13 and the blank
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the parser sees a C string
    long long read = std::strtoll(text.c_str(), nullptr, 10);
    long long expected = read < INT32_MIN ? INT32_MIN : read > INT32_MAX ? INT32_MAX : read;
    std::int32_t limit = parse_generation_limit(text.c_str());
    REQUIRE(limit == expected);
    std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
    bool minus_before_digits = at != std::string::npos && text[at] == '-' && at + 1 < text.size() &&
                               text[at + 1] >= '0' && text[at + 1] <= '9';
    REQUIRE(!minus_before_digits || limit <= 0);
    return 0;
}
