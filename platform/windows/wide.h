// UTF-8 inside the program, UTF-16 at the system's wide (W) functions: the
// conversions, used only in this platform layer.
#pragma once

#include <string>

// The UTF-16 form of a UTF-8 text (an invalid sequence becomes U+FFFD).
std::wstring wide(const std::string& text);

// The UTF-8 form of a UTF-16 text.
std::string narrow(const std::wstring& text);

// The text in upper case as the file systems map it when they compare
// names (the system's case table, not a language's rules).
std::wstring upper_case(const std::wstring& text);
