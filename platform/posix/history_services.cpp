#include "platform/history_services.h"

#include <ctime>

#include "platform/process.h"

// The shell has split the command line, and standard output takes bytes.
std::vector<std::string> history_arguments(int count, char** arguments) {
    return std::vector<std::string>(arguments, arguments + count);
}

std::string local_time_text(long long seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts = {};
    char text[40] = "";
    if (localtime_r(&when, &parts) != nullptr) (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &parts);
    return text;
}

// diff reads the very files that were opened and checked, through
// /dev/fd.
int compare_with_diff(int first, const std::string& first_label, int second, const std::string& second_label,
                      std::string* trouble) {
    std::string first_name = "/dev/fd/" + std::to_string(first);
    std::string second_name = "/dev/fd/" + std::to_string(second);
    int status = run_program("/usr/bin/diff",
                             {"diff", "-u", "--label", first_label, "--label", second_label, "--", first_name, second_name},
                             {first, second});
    if (status < 0) *trouble = "cannot start diff";
    return status;
}
