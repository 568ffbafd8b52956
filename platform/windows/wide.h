// UTF-8 inside the program, UTF-16 at the system's wide (W) functions: the
// conversions, used only in this platform layer. Windows names are any
// sequence of UTF-16 units, lone surrogates included (NTFS takes them), so
// the program's form is WTF-8: UTF-8 in which a lone surrogate is written
// as the three bytes of its own value, and every name converts back to
// the units it came from.
#pragma once

#include <string>

// The UTF-16 form of a WTF-8 text (a byte that starts no well-formed
// sequence becomes U+FFFD).
std::wstring wide(const std::string& text);

// The WTF-8 form of a UTF-16 text: a pair of surrogates as the four bytes
// of its character, a lone one as its own three.
std::string narrow(const std::wstring& text);

// The text in upper case as the file systems map it when they compare
// names (the system's case table, not a language's rules).
std::wstring upper_case(const std::wstring& text);

// The form in which a file name is handed to the system's file functions:
// as it is, unless its full path (GetFullPathNameW: made absolute, "/" as
// "\\", "." and ".." resolved) reaches MAX_PATH; then that full path with
// the "\\?\\" prefix ("\\?\\UNC\\" for a share), which takes up to
// 32,767 units where Windows has not been set to allow long paths.
std::wstring system_name(const std::string& name);

// Whether the system takes the name (a last part) for a device: its part
// before the first dot or colon, less trailing blanks, is CON, PRN, AUX,
// NUL, COM1 to COM9 or LPT1 to LPT9 (or with a superscript 1, 2 or 3),
// CONIN$ or CONOUT$, in any case ("aux.txt", "NUL", "com1 .cfg").
bool is_device_name(const std::wstring& name);

// Whether the name is a device's name alone, as a user types a device
// ("NUL", "com1", "NUL:"), not a file's name that starts with one
// ("nul.ini"): the device name with nothing after it but blanks, dots and
// a colon.
bool is_device_alone(const std::wstring& name);
