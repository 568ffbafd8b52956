#include <cstdio>
#include <getopt.h>
#include <new>
#include <string>
#include <vector>

#include "history/history.h"
#include "platform/interrupts.h"

namespace {

const char USAGE[] =
    "usage: keepgen-history FILE...\n"
    "       keepgen-history --show N FILE\n"
    "       keepgen-history --diff N [M] FILE\n"
    "       keepgen-history --restore N --limit L [--in-place] FILE\n";

const char HELP[] =
    "Lists, shows and compares the backup generations that keepgen keeps of a file.\n"
    "\n"
    "  FILE...          list each file's generations in number order: number, name,\n"
    "                   size, modification time, and which ones equal the file\n"
    "  --show N FILE    write generation N of FILE to standard output\n"
    "  --diff N FILE    compare generation N with FILE (diff -u)\n"
    "  --diff N M FILE  compare generations N and M of FILE\n"
    "  --restore N --limit L FILE\n"
    "                   put generation N back into FILE, after keeping its current\n"
    "                   content as its newest generation (L: the limit you give keepgen)\n"
    "  --in-place       with --restore: rewrite the file itself (its inode, its hard\n"
    "                   links) instead of replacing it with a new file\n"
    "  --help           show this help\n"
    "  --version        show the version\n"
    "\n"
    "Exit status: 0 done, 1 no file named has a generation, 2 a usage error or any\n"
    "failure; with --diff, diff's status.\n";

int usage_error(const std::string& text) {
    (void)std::fprintf(stderr, "keepgen-history: %s\n%sTry 'keepgen-history --help'.\n", text.c_str(), USAGE);
    return HISTORY_ERROR;
}

enum Mode { LIST = 0, SHOW = 's', DIFF = 'd', RESTORE = 'r', LIMIT = 'l', IN_PLACE = 'i', HELP_MODE = 'h', VERSION = 'v' };

int run(int count, char** arguments) {
    const option options[] = {{"show", required_argument, nullptr, SHOW},
                              {"diff", required_argument, nullptr, DIFF},
                              {"restore", required_argument, nullptr, RESTORE},
                              {"limit", required_argument, nullptr, LIMIT},
                              {"in-place", no_argument, nullptr, IN_PLACE},
                              {"help", no_argument, nullptr, HELP_MODE},
                              {"version", no_argument, nullptr, VERSION},
                              {nullptr, 0, nullptr, 0}};
    int mode = LIST;
    std::string number_text;
    std::string limit_text;
    bool in_place = false;
    opterr = 0;
    int option_found;
    // '+': options only before the first file name ("--" ends them, for a
    // file whose name starts with '-'); ':': a missing value is told apart.
    while ((option_found = getopt_long(count, arguments, "+:", options, nullptr)) != -1) {
        switch (option_found) {
        case SHOW:
        case DIFF:
        case RESTORE:
            if (mode != LIST) return usage_error("--show, --diff and --restore go alone");
            mode = option_found;
            number_text = optarg;
            break;
        case LIMIT:
            limit_text = optarg;
            break;
        case IN_PLACE:
            in_place = true;
            break;
        case HELP_MODE:
            std::printf("%s\n%s", USAGE, HELP);
            return HISTORY_DONE;
        case VERSION:
            std::printf("keepgen-history 1.0.0\n");
            return HISTORY_DONE;
        case ':':
            return usage_error(std::string(arguments[optind - 1]) + " needs a generation number");
        default:
            if (optopt != 0) return usage_error(std::string("unknown option -") + static_cast<char>(optopt));
            return usage_error(std::string("unknown option ") + arguments[optind - 1]);
        }
    }
    std::vector<std::string> rest(arguments + optind, arguments + count);
    if ((!limit_text.empty() || in_place) && mode != RESTORE) return usage_error("--limit and --in-place go with --restore");
    if (mode == LIST) {
        if (rest.empty()) return usage_error("no file named");
        return list_files(rest);
    }
    int number = parse_generation_number(number_text);
    if (number == 0) return usage_error("not a generation number (1 to 255): " + number_text);
    if (mode == RESTORE) {
        int limit = parse_generation_number(limit_text);
        if (limit == 0) return usage_error("--restore needs --limit L (1 to 255), the limit you give keepgen");
        if (rest.size() != 1) return usage_error("--restore takes one file");
        // Acted on once the file is whole again, never in the middle.
        install_interrupt_handlers();
        return restore_file(number, limit, in_place, rest[0]);
    }
    if (mode == SHOW) {
        if (rest.size() != 1) return usage_error("--show takes one file");
        return show_generation(number, rest[0]);
    }
    if (rest.size() == 1) return diff_generations(number, 0, rest[0]);
    if (rest.size() != 2) return usage_error("--diff takes N, an optional M, and one file");
    int other = parse_generation_number(rest[0]);
    if (other == 0) return usage_error("not a generation number (1 to 255): " + rest[0]);
    return diff_generations(number, other, rest[1]);
}

}  // namespace

int main(int count, char** arguments) {
    try {
        return run(count, arguments);
    } catch (const std::bad_alloc&) {
        (void)std::fputs("keepgen-history: out of memory\n", stderr);
        return HISTORY_ERROR;
    }
}
