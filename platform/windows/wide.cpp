/*
 * Turns the program's byte strings into UTF-16 for system calls and back, and judges names in
 * their UTF-16 form. A decoder and an encoder of single code points carry the two conversions, one
 * per direction. Path preparation converts first, then asks the system for the full path and adds
 * a prefix only to a long one. The device checks cut a name down in different ways, then share one
 * table, compared in upper case. No state is kept between calls.
 */
#include "platform/windows/wide.h"

#include <windows.h>

namespace {

constexpr wchar_t REPLACEMENT = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point of the sequence at `at` and its length in bytes, or 0
// when no well-formed sequence starts there. Surrogates (ED A0 80 to
// ED BF BF) are taken as well: they stand for a lone UTF-16 unit.
std::size_t decode(const std::string& text, std::size_t at, unsigned* code_point) {
    // Where char is signed, a byte such as 0xC3 would come out negative and fail the range tests
    // below, hence the cast.
    auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    unsigned first = byte(at);
    std::size_t length;
    unsigned lowest;
    if (first < 0x80) {
        *code_point = first;
        return 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        length = 2;
        lowest = 0x80;
        *code_point = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        lowest = 0x800;
        *code_point = first & 0x0F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        lowest = 0x10000;
        *code_point = first & 0x07;
    } else {
        return 0;
    }
    // The caller keeps `at` below the size, so the subtraction cannot wrap; a sequence cut off by
    // the end of the text is refused before its bytes are read.
    if (text.size() - at < length) return 0;
    for (std::size_t index = 1; index < length; ++index) {
        if (!is_continuation(byte(at + index))) return 0;
        *code_point = (*code_point << 6) | (byte(at + index) & 0x3F);
    }
    // Overlong forms and what lies beyond Unicode are no characters.
    if (*code_point < lowest || *code_point > 0x10FFFF) return 0;
    return length;
}

// Surrogates are not refused here: narrow relies on the three-byte branch to write a lone one, so
// D800 becomes ED A0 80.
void encode(unsigned code_point, std::string* text) {
    if (code_point < 0x80) {
        *text += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        *text += static_cast<char>(0xC0 | (code_point >> 6));
        *text += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        *text += static_cast<char>(0xE0 | (code_point >> 12));
        *text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *text += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        *text += static_cast<char>(0xF0 | (code_point >> 18));
        *text += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        *text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *text += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

}  // namespace

std::wstring wide(const std::string& text) {
    std::wstring converted;
    // Enough for any text, since no sequence gives more units than it has bytes: four bytes give
    // two units.
    converted.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        unsigned code_point = 0;
        std::size_t length = decode(text, at, &code_point);
        if (length == 0) {
            converted += REPLACEMENT;
            // Only one byte is skipped, so a good character right after a broken one survives: E2
            // 41 gives U+FFFD and then "A".
            ++at;
            continue;
        }
        at += length;
        if (code_point < 0x10000) {
            converted += static_cast<wchar_t>(code_point);
        } else {
            // U+1F600 leaves F600 here: its upper ten bits, 3D, give D83D and its lower ten, 200,
            // give DE00.
            code_point -= 0x10000;
            converted += static_cast<wchar_t>(0xD800 + (code_point >> 10));
            converted += static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF));
        }
    }
    return converted;
}

std::string narrow(const std::wstring& text) {
    std::string converted;
    converted.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        unsigned unit = static_cast<unsigned>(text[at]);
        if (is_high_surrogate(unit) && at + 1 < text.size() && is_low_surrogate(static_cast<unsigned>(text[at + 1]))) {
            unsigned low = static_cast<unsigned>(text[++at]);
            encode(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), &converted);
        } else {
            encode(unit, &converted);  // a lone surrogate keeps its own three bytes
        }
    }
    return converted;
}

// LCMapStringEx's default casing is the file system's; it lives in
// kernel32, where CharUpperBuffW would bring in USER32, and a console
// process that loads USER32 never hears of a logoff or a shutdown.
std::wstring upper_case(const std::wstring& text) {
    // LCMapStringEx fails on a source length of zero.
    if (text.empty()) return text;
    std::wstring upper(text.size(), L'\0');
    int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(), static_cast<int>(text.size()),
                               &upper[0], static_cast<int>(upper.size()), nullptr, nullptr, 0);
    // On failure the length is 0 and the text comes back with its case unchanged, so callers get
    // no error.
    return length == static_cast<int>(text.size()) ? upper : text;
}

std::wstring system_name(const std::string& name) {
    std::wstring path = wide(name);
    // Already in the system's own namespaces: nothing to add.
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
    // With no buffer the call returns the size including the final null; the second call returns
    // the length without it. A second result that is not smaller means the path no longer fits, as
    // when the current folder changed in between.
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return path;
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(path.c_str(), length, &full[0], nullptr);
    if (length == 0 || length >= full.size()) return path;
    full.resize(length);
    // MAX_PATH counts the final null, so a full path of 259 units still goes as typed and one of
    // 260 gets the prefix.
    if (full.size() < MAX_PATH) return path;
    // Both leading backslashes give way to the prefix: \\server\share\x becomes
    // \\?\UNC\server\share\x.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

namespace {

// Expects a base already stripped of extension, colon and trailing blanks; it compares the whole
// of it.
bool is_device(const std::wstring& base) {
    std::wstring upper = upper_case(base);
    for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
        if (upper == device) return true;
    }
    // Exactly four units, so "COM" and "COM10" are ordinary names.
    if (upper.size() != 4 || (upper.compare(0, 3, L"COM") != 0 && upper.compare(0, 3, L"LPT") != 0)) return false;
    wchar_t digit = upper[3];
    return (digit >= L'1' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
}

}  // namespace

bool is_device_name(const std::wstring& name) {
    std::wstring base = name.substr(0, name.find_first_of(L".:"));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    return is_device(base);
}

bool is_device_alone(const std::wstring& name) {
    // "NUL: " is cut to "NUL" and passes, while "nul.ini" keeps its inner dot and is refused
    // below. A name of nothing but blanks, dots and colons has no end to find.
    std::size_t end = name.find_last_not_of(L" .:");
    if (end == std::wstring::npos) return false;
    std::wstring base = name.substr(0, end + 1);
    return base.find_first_of(L".:") == std::wstring::npos && is_device(base);
}
