// Console output and error reports.
//
// Messages take two channels: the console (the controlling terminal, reached
// directly, never through standard output) and the standard error stream,
// which carries only the one-line reports of report_error.
#pragma once

#include <climits>
#include <cstddef>
#include <string>

// Room for the longest message: two path names, each shown with up to four
// characters for a byte (shown_name), and the fixed text around them
// ("Backing %s as %s..\n\r", "Renaming %s as %s\n\r").
constexpr std::size_t MESSAGE_BUFFER_SIZE = 2 * 4 * PATH_MAX + 64;

// The one process-wide buffer in which console messages with values are
// formatted before console_write shows them.
extern char message_buffer[MESSAGE_BUFFER_SIZE];

// Writes the text to the console exactly as given, unbuffered; adds no line
// end. Without a controlling terminal (cron, a service, setsid) the text
// goes to standard error instead, each "\n\r" there the platform's line
// end, in order with the report lines; while the process runs in the
// background of a terminal that stops background writers it is dropped.
void console_write(const char* text);

// Without a console, the messages go to standard error, where a person
// reads them later (a cron mail, a journal): each report line is then
// joined to the console message that follows it, into one line, and in the
// quiet form (set_console_quiet: the run shows only what needs a person)
// each line names the file it is about first (the one given to
// console_file, as given: each line shows it as shown_name does), so that
// it reads on its own. With a console nothing of this applies.
void set_console_quiet(bool quiet);
void console_file(const char* name);

// Whether there is a console (see console_present in error_texts.h).
bool has_console();

// The text with each "\n\r" (the console's line end) as `line_end`, for
// the console's text where it goes to standard error.
std::string with_line_ends(const char* text, const char* line_end);

// Ends the console's last line where it went to standard error without a
// line end (a message that has none), so that what follows starts a line
// of its own. Called as the process ends.
void end_console();

// printf-style formatting into destination (size bytes, NUL included).
// Never writes past the destination; returns the formatted length.
int format_message(char* destination, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A name as a console message shows it: as text, never as terminal
// commands. Control characters become visible escapes as ls shows them
// (\a \b \t \n \v \f \r, and \xHH for the other bytes 0x00 to 0x1f and 0x7f),
// and so do the C1 controls (bytes 0x80 to 0x9f outside valid UTF-8, and
// the characters U+0080 to U+009F, byte by byte). Every other byte, the
// backslash and valid UTF-8 among them, stays as it is.
std::string shown_name(const std::string& name);

// Formats into message_buffer and writes it to the console at once.
void write_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens the catalogue of error texts, once, before any file: a run that
// later runs out of file handles still has its texts.
void open_error_texts();

// Writes one line "prefix: text" to standard error, where text is the
// catalogue's text for the current error number. An empty prefix gives the
// text alone. Reads the error number and system return code, changes neither.
// Without a console the text waits instead to be joined to the console
// message that follows it (see set_console_quiet).
void report_error(const char* prefix);

// The line that report_error writes, without its line end: it lives until
// the next report.
const char* report_text(const char* prefix);

// Longest prefix kept before ": ", and longest catalogue text kept.
constexpr std::size_t REPORT_PREFIX_LIMIT = 94;
constexpr std::size_t REPORT_TEXT_LIMIT = 140;
