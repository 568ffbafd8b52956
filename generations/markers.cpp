/*
 * Writes the facts of an interrupted operation as a short tag and reads them back. A tag is a row
 * of fields, each a letter and a lower-case hexadecimal number, joined by '-' in a fixed order.
 * Both readers pass one position through read_field from field to field, check ranges, and fill
 * the caller's struct only once the whole tag is accepted.
 */
#include "generations/markers.h"

#include <cstdio>
#include <cstdlib>

#include "generations/generations.h"

namespace {

// Zero becomes "0", not an empty text, which read_field would refuse.
std::string hex(unsigned long long value) {
    char text[24];
    int length = std::snprintf(text, sizeof text, "%llx", value);
    return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Reads "<letter><hex>" at `at` in `tag` into `value`, moving `at` past it
// and its '-': false when the tag does not go on so.
bool read_field(const std::string& tag, std::size_t* at, char letter, unsigned long long* value) {
    // In "r3-i1a2b" the position goes from 0 to 3, then to 8, the tag's size, which tells the
    // caller that nothing is left.
    if (*at >= tag.size() || tag[*at] != letter) return false;
    std::size_t end = tag.find('-', *at + 1);
    if (end == std::string::npos) end = tag.size();
    if (end + 1 == tag.size()) return false;  // a '-' with no field after it
    std::string digits = tag.substr(*at + 1, end - *at - 1);
    // Sixteen digits fill 64 bits, so the conversion cannot overflow. Checking the characters also
    // keeps out the signs, spaces and "0x" that strtoull would accept.
    if (digits.empty() || digits.size() > 16 || digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return false;
    }
    *value = std::strtoull(digits.c_str(), nullptr, 16);
    *at = end == tag.size() ? end : end + 1;
    return true;
}

}  // namespace

std::string marker_tag(const Marker& marker) {
    std::string tag = std::string(1, marker.kind) + hex(static_cast<unsigned>(marker.count)) + "-i" + hex(marker.prepared);
    // Both restore fields are written or neither: count 12, prepared 255, restored 2 and placed 0
    // give "rc-iff-g2-p0".
    if (marker.restored != 0) {
        tag += "-g" + hex(static_cast<unsigned>(marker.restored)) + "-p" + hex(marker.placed);
    }
    return tag;
}

bool marker_from_tag(const std::string& tag, Marker* marker) {
    if (tag.empty() || (tag[0] != 'r' && tag[0] != 'a')) return false;
    Marker read;
    read.kind = tag[0];
    std::size_t at = 0;
    unsigned long long count = 0;
    unsigned long long restored = 0;
    if (!read_field(tag, &at, read.kind, &count) || !read_field(tag, &at, 'i', &read.prepared)) return false;
    // The range is checked at full width, before the cast to int could change the number.
    if (count < 1 || count > MAX_GENERATION) return false;
    read.count = static_cast<int>(count);
    if (at < tag.size()) {
        if (!read_field(tag, &at, 'g', &restored) || !read_field(tag, &at, 'p', &read.placed)) return false;
        // A written 0 is refused, so restored == 0 in an accepted marker means the field was
        // absent.
        if (restored < 1 || restored > MAX_GENERATION || at != tag.size()) return false;
        read.restored = static_cast<int>(restored);
    }
    if (read.kind == 'a' && read.restored == 0) return false;  // only a restore keeps an empty marker
    *marker = read;
    return true;
}

std::string kept_copy_tag(const KeptCopy& copy) {
    return "w" + hex(static_cast<unsigned>(copy.restored)) + "-b" + hex(copy.backup);
}

bool kept_copy_from_tag(const std::string& tag, KeptCopy* copy) {
    std::size_t at = 0;
    unsigned long long restored = 0;
    KeptCopy read;
    // Both fields are required and nothing may follow them. The first letter 'w' keeps these tags
    // apart from those marker_from_tag accepts.
    if (!read_field(tag, &at, 'w', &restored) || !read_field(tag, &at, 'b', &read.backup) || at != tag.size()) {
        return false;
    }
    if (restored < 1 || restored > MAX_GENERATION) return false;
    read.restored = static_cast<int>(restored);
    *copy = read;
    return true;
}
