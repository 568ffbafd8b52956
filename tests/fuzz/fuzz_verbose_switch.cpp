// Exactly four texts are the verbose switch.
#include "tests/fuzz/require.h"
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/command_line.h"

// Compares is_verbose_switch with a plain list of the accepted spellings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Cuts at the first NUL, where the C string passed below ends too.
    text = text.c_str();
    bool expected = text == "/V" || text == "/v" || text == "-V" || text == "-v";
    REQUIRE(is_verbose_switch(text.c_str()) == expected);
    return 0;
}
