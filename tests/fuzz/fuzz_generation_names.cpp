// A stem is a prefix of its specification with the same folder part; its own
// name holds no '.' past its leading dots; a generation name is the stem,
// ".B" and one or two lower-case hex digits for the numbers 1 to 255.
#include "tests/fuzz/require.h"
#include <cstddef>
#include <cstdint>
#include <string>

#include "generations/generations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int number = 1 + data[0] % MAX_GENERATION;
    std::string specification(reinterpret_cast<const char*>(data + 1), size - 1);
    specification = specification.c_str();

    std::string stem = generation_stem(specification.c_str());
    REQUIRE(specification.compare(0, stem.size(), stem) == 0);
    std::size_t slash = specification.rfind('/');
    std::size_t folder_length = slash == std::string::npos ? 0 : slash + 1;
    REQUIRE(stem.size() >= folder_length);
    std::string own = stem.substr(folder_length);
    std::size_t leading = own.find_first_not_of('.');
    REQUIRE(leading == std::string::npos || own.find('.', leading) == std::string::npos);
    if (stem.size() < specification.size()) REQUIRE(specification[stem.size()] == '.');

    std::string name = generation_file_name(specification.c_str(), number);
    REQUIRE(name.compare(0, stem.size(), stem) == 0);
    // Read back digit by digit: the number, one digit up to 15, two above,
    // no leading zero.
    std::string suffix = name.substr(stem.size());
    REQUIRE(suffix.compare(0, 2, ".B") == 0);
    REQUIRE(suffix.size() == (number < 16 ? 3u : 4u));
    REQUIRE(suffix[2] != '0');
    int read_back = 0;
    for (std::size_t index = 2; index < suffix.size(); ++index) {
        char digit = suffix[index];
        REQUIRE((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'));
        read_back = read_back * 16 + (digit <= '9' ? digit - '0' : digit - 'a' + 10);
    }
    REQUIRE(read_back == number);
    return 0;
}
