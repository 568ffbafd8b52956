/*
 * Turns the command line into one request and hands it to the matching history function, whose
 * result becomes the exit status. The words go through history_arguments first, then getopt_long
 * sorts them into a mode, its values and the operands. Checks that need the complete line, such as
 * options that belong to a restore, wait until that reading is over. Numbers and operand counts
 * are checked last, so a usage error returns HISTORY_ERROR before a file is listed, shown,
 * compared or restored.
 */
#include <cstdio>
#include <getopt.h>
#include <new>
#include <string>
#include <vector>

#include "history/history.h"
#include "platform/history_services.h"
#include "platform/interrupts.h"

namespace {

// Shown in two places: after the message of a usage error on standard error, and above HELP on
// standard output. A new option has to be added here, in HELP and in the table of read_request.
const char USAGE[] =
    "usage: keepgen-history FILE|FOLDER...\n"
    "       keepgen-history --show N FILE\n"
    "       keepgen-history --diff N [M] FILE\n"
    "       keepgen-history --restore N [--limit L] [--in-place] [--force] FILE\n"
    "       keepgen-history --end-restore FILE\n";

const char HELP[] =
    "Lists, shows, compares and restores the backup generations that keepgen keeps of a file.\n"
    "\n"
    "  FILE...          list each file's generations in number order: number, name,\n"
    "                   size, modification time, which ones equal the file, and the\n"
    "                   file each came from where that is another, and its limit\n"
    "  FOLDER...        list each file of the folder that has generations, a line each\n"
    "  --show N FILE    write generation N of FILE to standard output (N: 1 to 255,\n"
    "                   or as the generation's name ends: B1 to Bff)\n"
    "  --diff N FILE    compare generation N with FILE (diff -u)\n"
    "  --diff N M FILE  compare generations N and M of FILE\n"
    "  --restore N FILE put generation N back into FILE, after keeping its current\n"
    "                   content as its newest generation; a FILE that is gone is\n"
    "                   made again, with the owner and mode recorded with N\n"
    "  --limit L        with --restore: the limit to keep it with (the limit you give\n"
    "                   keepgen); needed where the newest generation records none\n"
    "  --in-place       with --restore: rewrite the file itself (its inode, its hard\n"
    "                   links) instead of replacing it with a new file\n"
    "  --force          with --restore: restore from a set that other files of the\n"
    "                   folder share and whose generations record no file\n"
    "  --end-restore FILE  end an interrupted restore in place that waits to be\n"
    "                   finished: the file keeps its content\n"
    "  --help           show this help\n"
    "  --version        show the version\n"
    "\n"
    "Options may stand anywhere; \"--\" ends them.\n"
    "Exit status: 0 done, 1 a name that does not exist or no file named has a\n"
    "generation, 2 a usage error or any failure; with --diff, diff's status.\n";

// Returns the exit status as well as printing, so that a caller can end with its result. The text
// is a value and not the format: a percent sign typed in a wrong number is printed as it stands.
int usage_error(const std::string& text) {
    (void)std::fprintf(stderr, "keepgen-history: %s\n%sTry 'keepgen-history --help'.\n", text.c_str(), USAGE);
    return HISTORY_ERROR;
}

// The nonzero values are what getopt_long returns for the long options, so they must differ from
// each other and from '?' and ':', which it returns for errors. The letters are not short options:
// the option string in read_request names none.
enum Mode {
    LIST = 0,
    SHOW = 's',
    DIFF = 'd',
    RESTORE = 'r',
    LIMIT = 'l',
    IN_PLACE = 'i',
    FORCE = 'f',
    END_RESTORE = 'e',
    HELP_MODE = 'h',
    VERSION = 'v'
};

// The command line as read: the mode, its values, and the operands.
struct Request {
    // LIST doubles as "no mode option seen yet", which is how read_request notices a second one.
    int mode = LIST;
    std::string number_text;
    std::string limit_text;
    bool in_place = false;
    bool force = false;
    std::vector<std::string> operands;
};

// Reads the options wherever they stand, as GNU tools do: "" when the
// command line is good, else what is wrong with it; HELP_MODE and VERSION
// come back as the mode.
std::string read_request(int count, char** arguments, Request* request) {
    // With a null flag, getopt_long returns the last value of the row, so a found option is
    // already a Mode. The row of zeros ends the table and must stay last.
    const option options[] = {{"show", required_argument, nullptr, SHOW},
                              {"diff", required_argument, nullptr, DIFF},
                              {"restore", required_argument, nullptr, RESTORE},
                              {"limit", required_argument, nullptr, LIMIT},
                              {"in-place", no_argument, nullptr, IN_PLACE},
                              {"force", no_argument, nullptr, FORCE},
                              {"end-restore", no_argument, nullptr, END_RESTORE},
                              {"help", no_argument, nullptr, HELP_MODE},
                              {"version", no_argument, nullptr, VERSION},
                              {nullptr, 0, nullptr, 0}};
    // Silences getopt_long's own messages, since run prints the returned text through usage_error.
    opterr = 0;
    int found;
    // ':': a missing value is told apart from an unknown option.
    while ((found = getopt_long(count, arguments, ":", options, nullptr)) != -1) {
        switch (found) {
        case SHOW:
        case DIFF:
        case RESTORE:
            // Refuses a repeated option too: in "--show 2 --show 3" the second finds the mode
            // already set.
            if (request->mode != LIST) return "--show, --diff and --restore go alone";
            request->mode = found;
            // Kept as typed, so that run can quote it when it is not a number.
            request->number_text = optarg;
            break;
        case END_RESTORE:
            if (request->mode != LIST) return "--end-restore goes alone";
            request->mode = found;
            break;
        case LIMIT: request->limit_text = optarg; break;
        case IN_PLACE: request->in_place = true; break;
        case FORCE: request->force = true; break;
        case HELP_MODE:
        // Ends the reading at once and replaces a mode set before it: "--show 3 --help" shows the
        // help, and options after it are not looked at.
        case VERSION: request->mode = found; return "";
        case ':': return std::string(arguments[optind - 1]) + " needs a generation number";
        default:
            if (optopt != 0) return std::string("unknown option -") + static_cast<char>(optopt);
            return std::string("unknown option ") + arguments[optind - 1];
        }
    }
    // getopt_long has moved the operands behind the options by now, so they are all the words from
    // optind on: "notes --show 3" leaves "notes" alone.
    request->operands.assign(arguments + optind, arguments + count);
    bool restoring = request->mode == RESTORE;
    // Tested after the loop because the order is free: "--force --restore 3 notes" is good
    // although --force comes before its mode.
    if ((!request->limit_text.empty() || request->in_place || request->force) && !restoring) {
        return "--limit, --in-place and --force go with --restore";
    }
    return "";
}

int run(int count, char** arguments) {
    Request request;
    std::string wrong = read_request(count, arguments, &request);
    if (!wrong.empty()) return usage_error(wrong);
    const std::vector<std::string>& rest = request.operands;
    switch (request.mode) {
    case HELP_MODE: std::printf("%s\n%s", USAGE, HELP); return HISTORY_DONE;
    case VERSION: std::printf("keepgen-history 1.0.0\n"); return HISTORY_DONE;
    case LIST:
        if (rest.empty()) return usage_error("no file named");
        return list_files(rest);
    case END_RESTORE:
        if (rest.size() != 1) return usage_error("--end-restore takes one file");
        return end_restore(rest[0]);
    default: break;
    }
    // Only SHOW, DIFF and RESTORE get this far, and each of them has set number_text.
    int number = parse_generation_number(request.number_text);
    if (number == 0) return usage_error("not a generation number (1 to 255, or B1 to Bff as its name ends): " + request.number_text);
    if (request.mode == RESTORE) {
        // Stays 0 where there is no limit text; a text that parses to 0 ends in the usage error,
        // so 0 cannot stand for a given limit.
        int limit = 0;
        if (!request.limit_text.empty() && (limit = parse_generation_number(request.limit_text)) == 0) {
            return usage_error("--limit takes a limit of 1 to 255, the limit you give keepgen");
        }
        if (rest.size() != 1) return usage_error("--restore takes one file");
        // Acted on once the file is whole again, never in the middle.
        install_interrupt_handlers();
        return restore_file(number, limit, request.in_place, request.force, rest[0]);
    }
    if (request.mode == SHOW) {
        if (rest.size() != 1) return usage_error("--show takes one file");
        return show_generation(number, rest[0]);
    }
    // 0 is no generation number, so as the second number it stands for the file itself.
    if (rest.size() == 1) return diff_generations(number, 0, rest[0]);
    if (rest.size() != 2) return usage_error("--diff takes N, an optional M, and one file");
    // With two operands the first is M: "--diff 3 5 notes" gives number 3 from the option and the
    // operands "5" and "notes", and compares generations 3 and 5.
    int other = parse_generation_number(rest[0]);
    if (other == 0) return usage_error("not a generation number (1 to 255, or B1 to Bff as its name ends): " + rest[0]);
    return diff_generations(number, other, rest[1]);
}

}  // namespace

int main(int count, char** arguments) {
    try {
        // The strings own the characters that the pointers below refer to, so the vector must stay
        // alive and unchanged until run returns.
        std::vector<std::string> words = history_arguments(count, arguments);
        std::vector<char*> pointers;
        pointers.reserve(words.size() + 1);
        for (std::string& word : words) pointers.push_back(&word[0]);
        // Ends the array as the language ends argv; it is not counted in the size given to run.
        pointers.push_back(nullptr);
        return run(static_cast<int>(words.size()), pointers.data());
    } catch (const std::bad_alloc&) {
        (void)std::fputs("keepgen-history: out of memory\n", stderr);
        return HISTORY_ERROR;
    }
}
