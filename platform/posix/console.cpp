#include "platform/console.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <nl_types.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "platform/error_texts.h"

namespace {

constexpr int NO_TERMINAL = -2;
constexpr int NOT_OPENED = -1;
// Opened at the first message and kept for the run: the controlling terminal
// is the process's, so there is one for all.
int terminal = NOT_OPENED;

// The console is the controlling terminal itself, so that redirecting
// standard output captures nothing and the messages still show.
int console_handle() {
    if (terminal == NOT_OPENED) {
        do {
            terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        } while (terminal < 0 && errno == EINTR);
        if (terminal < 0) terminal = NO_TERMINAL;
    }
    return terminal;
}

// A terminal that stops background writers (stty tostop) while this process
// is in the background: its text is dropped, as without a terminal, rather
// than the run being stopped.
bool writing_would_stop(int handle) {
    struct termios settings;
    if (tcgetattr(handle, &settings) != 0 || (settings.c_lflag & TOSTOP) == 0) return false;
    pid_t foreground = tcgetpgrp(handle);
    return foreground >= 0 && foreground != getpgrp();
}

// Writes all of `text` to `handle`: false when a write fails.
bool write_all(int handle, const char* text, std::size_t left) {
    while (left > 0) {
        ssize_t put = write(handle, text, left);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text += put;
        left -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

const char ERROR_STREAM_LINE_END[] = "\n";

bool console_present() { return console_handle() != NO_TERMINAL; }

bool write_to_console(const char* text) {
    int handle = console_handle();
    if (handle == NO_TERMINAL) return false;
    if (!writing_would_stop(handle)) write_all(handle, text, std::strlen(text));
    return true;
}

bool write_to_error_stream(const std::string& text) { return write_all(STDERR_FILENO, text.data(), text.size()); }

namespace {

constexpr int REPORT_SET = 1;
constexpr int HISTORY_SET = 2;
// catopen's answer for a catalogue it could not open.
const nl_catd NO_CATALOGUE = reinterpret_cast<nl_catd>(-1);  // NOLINT(performance-no-int-to-ptr): POSIX's value
const char CATALOGUE_NAME[] = "keepgen.cat";

// The folder of the running executable, with its trailing '/'; empty when
// it cannot be told.
std::string executable_folder() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return "";
    slash[1] = '\0';
    return path;
}

// The catalogue beside the executable (a build tree), else where an
// install puts it relative to <prefix>/bin. No environment variable is read.
nl_catd open_catalogue() {
    std::string folder = executable_folder();
    if (folder.empty()) return NO_CATALOGUE;
    for (const char* place : {"", "../share/keepgen/"}) {
        std::string path = folder + place + CATALOGUE_NAME;
        nl_catd catalogue = catopen(path.c_str(), 0);
        if (catalogue != NO_CATALOGUE) return catalogue;
    }
    return NO_CATALOGUE;
}

// catopen(3) once, kept for the rest of the run.
nl_catd catalogue() {
    static nl_catd opened = open_catalogue();
    return opened;
}

}  // namespace

void open_error_texts() { catalogue(); }

namespace {

TextLookup text_in_set(int set, int number, const char** text) {
    nl_catd opened = catalogue();
    if (opened == NO_CATALOGUE) return TextLookup::NO_CATALOGUE;
    static const char missing[] = "";
    *text = catgets(opened, set, number, missing);
    return *text == missing || *text == nullptr ? TextLookup::NO_TEXT : TextLookup::FOUND;
}

}  // namespace

TextLookup catalogue_text(int number, const char** text) { return text_in_set(REPORT_SET, number, text); }

TextLookup history_catalogue_text(int number, const char** text) { return text_in_set(HISTORY_SET, number, text); }
