#include "platform/console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/error_texts.h"
#include "platform/file_services.h"

char message_buffer[MESSAGE_BUFFER_SIZE];

int format_message(char* destination, std::size_t size, const char* format, ...) {
    va_list values;
    va_start(values, format);
    int length = std::vsnprintf(destination, size, format, values);
    va_end(values);
    return length;
}

namespace {

// The length of the valid UTF-8 sequence of two or more bytes that starts
// at `at`, or 0: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* at, std::size_t left) {
    unsigned char lead = at[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (left < length || at[1] < low || at[1] > high) return 0;
    for (std::size_t index = 2; index < length; ++index) {
        if ((at[index] & 0xc0) != 0x80) return 0;
    }
    return length;
}

void append_escaped(std::string& shown, unsigned char byte) {
    static const char letters[] = "abtnvfr";  // for bytes 7 to 13
    if (byte >= 7 && byte <= 13) {
        shown += '\\';
        shown += letters[byte - 7];
        return;
    }
    static const char digits[] = "0123456789abcdef";
    shown += "\\x";
    shown += digits[byte >> 4];
    shown += digits[byte & 0xf];
}

}  // namespace

std::string shown_name(const std::string& name) {
    // The usual name: printable ASCII, shown as it is.
    if (std::all_of(name.begin(), name.end(), [](char byte) { return byte >= 0x20 && byte < 0x7f; })) return name;
    std::string shown;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(name.data());
    std::size_t at = 0;
    while (at < name.size()) {
        unsigned char byte = bytes[at];
        std::size_t sequence = byte >= 0x80 ? utf8_sequence_length(bytes + at, name.size() - at) : 0;
        bool c1_character = sequence == 2 && byte == 0xc2 && bytes[at + 1] <= 0x9f;
        if (sequence > 0 && !c1_character) {
            shown.append(name, at, sequence);
            at += sequence;
        } else if (c1_character) {
            append_escaped(shown, bytes[at]);
            append_escaped(shown, bytes[at + 1]);
            at += 2;
        } else {
            if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f)) {
                append_escaped(shown, byte);
            } else {
                shown += static_cast<char>(byte);
            }
            ++at;
        }
    }
    return shown;
}

std::string with_line_ends(const char* text, const char* line_end) {
    std::string converted;
    for (const char* at = text; *at != '\0'; ++at) {
        if (at[0] == '\n' && at[1] == '\r') {
            converted += line_end;
            ++at;
        } else {
            converted += *at;
        }
    }
    return converted;
}

namespace {

// Whether the last text that went to standard error in the console's place
// ended its line.
bool error_stream_at_line_start = true;

bool quiet = false;
std::string current_file;  // as given: shown (shown_name) only in a line that needs it
// A report line made without a console, waiting for its console message.
std::string pending_report;

bool starts_with(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

// In the quiet form, a line that does not name its file first gets it.
std::string naming_the_file(const std::string& line) {
    if (!quiet || current_file.empty() || line.empty() || line == ERROR_STREAM_LINE_END) return line;
    std::string shown = shown_name(current_file);
    if (starts_with(line, "..")) return shown + ": " + line.substr(2);
    if (starts_with(line, shown) || starts_with(line, "Cannot open " + shown + ERROR_STREAM_LINE_END)) return line;
    return shown + ": " + line;
}

// Without a console (cron, a service, setsid) the text goes to standard
// error, each line ended as lines end there, so that it is not lost; it is
// written at once, the report line of its failure joined to it.
void write_in_consoles_place(const char* text) {
    std::string line = naming_the_file(with_line_ends(text, ERROR_STREAM_LINE_END));
    if (!pending_report.empty()) {
        std::size_t end = line.rfind(ERROR_STREAM_LINE_END);
        if (end != std::string::npos && end + std::strlen(ERROR_STREAM_LINE_END) == line.size()) line.erase(end);
        line += ": " + pending_report + ERROR_STREAM_LINE_END;
        pending_report.clear();
    }
    if (!line.empty() && write_to_error_stream(line)) {
        error_stream_at_line_start = line.back() == ERROR_STREAM_LINE_END[std::strlen(ERROR_STREAM_LINE_END) - 1];
    }
}

bool without_console = false;

}  // namespace

void set_console_quiet(bool quiet_form) { quiet = quiet_form; }

void console_file(const char* name) { current_file = name; }

bool has_console() { return !without_console && console_present(); }

void console_write(const char* text) {
    if (without_console || !write_to_console(text)) {
        without_console = true;
        write_in_consoles_place(text);
    }
}

void end_console() {
    if (!pending_report.empty()) {
        std::string report = naming_the_file(pending_report + ERROR_STREAM_LINE_END);
        pending_report.clear();
        if (!error_stream_at_line_start) write_to_error_stream(ERROR_STREAM_LINE_END);
        write_to_error_stream(report);
        error_stream_at_line_start = true;
    }
    if (without_console && !error_stream_at_line_start) write_in_consoles_place("\n\r");
}

void write_message(const char* format, ...) {
    va_list values;
    va_start(values, format);
    // A message longer than the buffer is cut short; what the buffer holds
    // is what is shown.
    (void)std::vsnprintf(message_buffer, sizeof message_buffer, format, values);
    va_end(values);
    console_write(message_buffer);
}

namespace {

// Copies at most `limit` bytes of `text` to the end of the report.
void append_cut(char* report, std::size_t& used, const char* text, std::size_t limit) {
    std::size_t length = strnlen(text, limit);
    std::memcpy(report + used, text, length);
    used += length;
}

// Room for the prefix, ": ", the text and the NUL: static, so that a report
// needs no memory.
char report_buffer[REPORT_PREFIX_LIMIT + 2 + REPORT_TEXT_LIMIT + 1];

// The catalogue text for `number`, with the system return code put in at
// its "%d" for ERR_SYSTEM. The text itself is never used as a format.
void append_error_text(char* report, std::size_t& used, int number) {
    const char* text = nullptr;
    switch (catalogue_text(number, &text)) {
    case TextLookup::NO_CATALOGUE:
        append_cut(report, used, "Message file not found.", REPORT_TEXT_LIMIT);
        return;
    case TextLookup::NO_TEXT:
        append_cut(report, used, "Message not found in message file.", REPORT_TEXT_LIMIT);
        return;
    case TextLookup::FOUND:
        break;
    }
    char filled[2 * REPORT_TEXT_LIMIT];
    const char* insertion = number == ERR_SYSTEM ? std::strstr(text, "%d") : nullptr;
    // The text around the insertion is the catalogue's, never a format; a
    // text too long for `filled` is cut, as it is cut below anyway.
    if (insertion != nullptr && std::snprintf(filled, sizeof filled, "%.*s%d%s", static_cast<int>(insertion - text),
                                              text, system_return_code, insertion + 2) >= 0) {
        text = filled;
    }
    append_cut(report, used, text, REPORT_TEXT_LIMIT);
}

}  // namespace

namespace {

// Where report_text's text starts, after its prefix.
std::size_t report_text_start = 0;

}  // namespace

const char* report_text(const char* prefix) {
    std::size_t used = 0;
    if (prefix[0] != '\0') {
        append_cut(report_buffer, used, prefix, REPORT_PREFIX_LIMIT);
        append_cut(report_buffer, used, ": ", 2);
    }
    report_text_start = used;
    append_error_text(report_buffer, used, error_number);
    report_buffer[used] = '\0';
    return report_buffer;
}

void report_error(const char* prefix) {
    report_text(prefix);
    // Without a console, the text waits to be joined to its message, which
    // names what it is about; its prefix is that message's.
    if (!has_console()) {
        pending_report = report_buffer + report_text_start;
        return;
    }
    // A failing write to the standard error stream is ignored: there is no
    // other place to report it.
    (void)std::fprintf(stderr, "%s\n", report_buffer);
    (void)std::fflush(stderr);
}
