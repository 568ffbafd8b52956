// keepgen-history's arguments, streams, times and diff on Windows.
#include "platform/history_services.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include "platform/file_services.h"
#include "platform/process.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_files.h"

namespace {

// The block in which a file is copied for diff.
constexpr unsigned COPY_BLOCK = 65536;

// The console's output code page as the run found it, put back as it ends.
UINT console_code_page = 0;

void put_code_page_back() {
    if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
}

bool is_console(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// The argument text split as keepgen splits its own: blanks and tabs
// separate, double quotes group, and backslashes count only before a quote
// (half of them stay, and an odd one makes the quote a character).
std::vector<std::string> split_arguments(const std::string& program_name, const std::string& text) {
    std::vector<std::string> arguments{program_name};
    bool open = false;
    bool quoting = false;
    auto append = [&](char character, std::size_t count) {
        if (!open) arguments.emplace_back();
        open = true;
        arguments.back().append(count, character);
    };
    for (std::size_t at = 0; at < text.size();) {
        char character = text[at];
        if ((character == ' ' || character == '\t') && !quoting) {
            open = false;
            ++at;
        } else if (character == '"') {
            if (!open) arguments.emplace_back();
            open = true;
            quoting = !quoting;
            ++at;
        } else if (character == '\\') {
            std::size_t run = text.find_first_not_of('\\', at);
            if (run == std::string::npos) run = text.size();
            std::size_t backslashes = run - at;
            if (run == text.size() || text[run] != '"') {
                append('\\', backslashes);
                at = run;
                continue;
            }
            append('\\', backslashes / 2);
            if (backslashes % 2 == 1) {
                append('"', 1);
            } else {
                quoting = !quoting;
            }
            at = run + 1;
        } else {
            append(character, 1);
            ++at;
        }
    }
    return arguments;
}

}  // namespace

// Standard output in binary mode, so that --show writes a generation's
// bytes unchanged (a text stream would make each LF a CR LF). Where a
// stream is a console, its code page is UTF-8 for the run, so that the
// names, which are UTF-8, show as they are; the one it had comes back as
// the run ends.
std::vector<std::string> history_arguments(int, char**) {
    (void)_setmode(_fileno(stdout), _O_BINARY);
    if (is_console(STD_OUTPUT_HANDLE) || is_console(STD_ERROR_HANDLE)) {
        UINT was = GetConsoleOutputCP();
        if (was != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
            console_code_page = was;
            std::atexit(put_code_page_back);
        }
    }
    std::string program_name;
    std::string text;
    whole_command_line(&program_name, &text);
    return split_arguments(program_name, text);
}

// The local time of the system's time zone, and its distance from UTC, as
// the listing shows them.
std::string local_time_text(long long seconds) {
    constexpr long long UNITS_TO_1970 = 116444736000000000LL;
    long long units = seconds * 10000000 + UNITS_TO_1970;
    if (units < 0) return "";
    ULARGE_INTEGER value;
    value.QuadPart = static_cast<unsigned long long>(units);
    FILETIME universal_time = {value.LowPart, value.HighPart};
    SYSTEMTIME universal;
    SYSTEMTIME local;
    FILETIME local_time;
    if (!FileTimeToSystemTime(&universal_time, &universal)) return "";
    // The zone's rules of that year where they can be had, else its
    // present ones.
    DYNAMIC_TIME_ZONE_INFORMATION zone;
    TIME_ZONE_INFORMATION of_the_year;
    bool yearly = GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
                  GetTimeZoneInformationForYear(universal.wYear, &zone, &of_the_year);
    if (!SystemTimeToTzSpecificLocalTime(yearly ? &of_the_year : nullptr, &universal, &local) ||
        !SystemTimeToFileTime(&local, &local_time)) {
        return "";
    }
    ULARGE_INTEGER local_units;
    local_units.LowPart = local_time.dwLowDateTime;
    local_units.HighPart = local_time.dwHighDateTime;
    long long minutes = (static_cast<long long>(local_units.QuadPart) - units) / 600000000;
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u%c%02lld%02lld", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute, local.wSecond, sign, minutes / 60, minutes % 60);
    return text;
}

namespace {

// A folder of PATH that names its own place ("C:\Program Files\Git\cmd",
// "\\server\share\bin"): a relative one ("bin", ".") would find a program
// in whatever folder the run is started from.
bool is_absolute_folder(const std::wstring& folder) {
    bool drive = folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/') &&
                 ((folder[0] >= L'A' && folder[0] <= L'Z') || (folder[0] >= L'a' && folder[0] <= L'z'));
    bool share = folder.size() >= 3 && (folder[0] == L'\\' || folder[0] == L'/') && (folder[1] == L'\\' || folder[1] == L'/');
    return drive || share;
}

// `program` in the first absolute folder of PATH that holds it as a file:
// "" when none does. The current folder is never searched.
std::wstring program_on_path(const wchar_t* program) {
    DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (length == 0) return L"";
    std::wstring path(length, L'\0');
    length = GetEnvironmentVariableW(L"PATH", &path[0], length);
    path.resize(length);
    for (std::size_t start = 0; start < path.size();) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring folder;
        for (std::size_t at = start; at < end; ++at) {
            if (path[at] != L'"') folder += path[at];
        }
        start = end + 1;
        if (!is_absolute_folder(folder)) continue;
        wchar_t last = folder.back();
        std::wstring candidate = folder + (last == L'\\' || last == L'/' ? L"" : L"\\") + program;
        DWORD attributes = GetFileAttributesW(candidate.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
    }
    return L"";
}

// An argument as a program's runtime splits the command line back into
// it: quoted where it holds a blank, a tab or a quote (or is empty), with
// each quote and the backslashes before it escaped.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t unit : argument) {
        if (unit == L'\\') {
            ++backslashes;
            continue;
        }
        if (unit == L'"') backslashes = 2 * backslashes + 1;
        text.append(backslashes, L'\\');
        backslashes = 0;
        text += unit;
    }
    text.append(2 * backslashes, L'\\');
    return text + L"\"";
}

// A label as a file's name: each character that no Windows name may hold
// (and '%', the escape's own) as %XX, and so are a dot or a blank at the
// end, which the system would strip, and the first letter of a name that
// the system would take for a device ("CON.B1 (generation 1)").
std::string escaped_label(const std::string& label) {
    std::string name;
    for (std::size_t at = 0; at < label.size(); ++at) {
        unsigned char character = static_cast<unsigned char>(label[at]);
        bool last = at + 1 == label.size();
        bool forbidden = character < 0x20 || std::string("<>:\"/\\|?*%").find(static_cast<char>(character)) != std::string::npos;
        if (forbidden || (last && (character == '.' || character == ' ')) || (at == 0 && is_device_name(wide(label)))) {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", character);
            name += escape;
        } else {
            name += static_cast<char>(character);
        }
    }
    return name.empty() ? "%" : name;
}

// The user this process runs as, as a security identifier's text.
std::wstring runner_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    std::wstring text;
    LPWSTR converted = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &converted)) {
        text = converted;
        LocalFree(converted);
    }
    CloseHandle(token);
    return text;
}

// A new folder of its own under the user's temporary folder, which only
// the user may open (a protected access list with one entry): its path,
// or "" with the system's error code in `code`.
std::wstring make_private_folder(DWORD* code) {
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH) {
        *code = GetLastError();
        return L"";
    }
    std::wstring user = runner_sid();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};
    if (!user.empty() && ConvertStringSecurityDescriptorToSecurityDescriptorW(
                             (L"D:P(A;OICI;FA;;;" + user + L")").c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        attributes.lpSecurityDescriptor = descriptor;
    }
    std::wstring made;
    for (unsigned attempt = 0; attempt < 100 && made.empty(); ++attempt) {
        std::wstring folder = std::wstring(base, length) + L"keepgen-history-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount() + attempt);
        if (CreateDirectoryW(folder.c_str(), &attributes)) {
            made = folder;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    *code = made.empty() ? GetLastError() : 0;
    if (descriptor != nullptr) LocalFree(descriptor);
    return made;
}

// Copies the open file, from its start, into a new file `path`: 0, or the
// system's error code.
DWORD copy_into(int handle, const std::wstring& path) {
    HANDLE copy = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (copy == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD code = 0;
    if (rewind_file(handle) != 0) code = error_number == ERR_SYSTEM ? static_cast<DWORD>(system_return_code) : ERROR_READ_FAULT;
    std::vector<char> block(COPY_BLOCK);
    long got = 0;
    while (code == 0 && (got = read_full_block(handle, block.data(), COPY_BLOCK)) > 0) {
        DWORD put = 0;
        if (!WriteFile(copy, block.data(), static_cast<DWORD>(got), &put, nullptr) || put != static_cast<DWORD>(got)) {
            code = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
        }
    }
    if (code == 0 && got < 0) code = error_number == ERR_SYSTEM ? static_cast<DWORD>(system_return_code) : ERROR_READ_FAULT;
    CloseHandle(copy);
    return code;
}

// The run's own Ctrl+C and Ctrl+Break go to the comparing program, which
// ends on them; this process stays to remove the copies.
BOOL WINAPI ignore_event(DWORD) { return TRUE; }

// Runs `program` with `arguments` (the first is its name) in `folder`,
// with this process's standard handles, and waits for it: its exit code,
// or -1 with the system's error code in `code`.
long long run_in(const std::wstring& program, const std::vector<std::wstring>& arguments, const std::wstring& folder,
                 DWORD* code) {
    std::wstring line;
    for (const std::wstring& argument : arguments) line += (line.empty() ? L"" : L" ") + quoted(argument);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE inherited[3] = {nullptr, nullptr, nullptr};
    const DWORD streams[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int index = 0; index < 3; ++index) {
        HANDLE own = GetStdHandle(streams[index]);
        if (own != nullptr && own != INVALID_HANDLE_VALUE) {
            DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &inherited[index], 0, TRUE,
                            DUPLICATE_SAME_ACCESS);
        }
    }
    startup.hStdInput = inherited[0];
    startup.hStdOutput = inherited[1];
    startup.hStdError = inherited[2];
    PROCESS_INFORMATION started = {};
    SetConsoleCtrlHandler(ignore_event, TRUE);
    bool created = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &startup,
                                  &started) != 0;
    *code = created ? 0 : GetLastError();
    for (HANDLE handle : inherited) {
        if (handle != nullptr) CloseHandle(handle);
    }
    long long status = -1;
    if (created) {
        WaitForSingleObject(started.hProcess, INFINITE);
        DWORD exit_code = 0;
        if (GetExitCodeProcess(started.hProcess, &exit_code)) status = exit_code;
        CloseHandle(started.hProcess);
        CloseHandle(started.hThread);
    }
    SetConsoleCtrlHandler(ignore_event, FALSE);
    return status;
}

}  // namespace

// Windows has no /dev/fd through which another program could read the
// files opened here: they are copied into a folder of the run's own, each
// under its label's name, the comparing program reads the copies there,
// and they go with the folder after it. diff.exe, where an absolute
// folder of PATH holds one, is run as on Linux; otherwise git.exe, whose
// comparison of two files outside a repository (--no-index) gives the
// same unified diff, headed by the copies' names, which are the labels.
int compare_with_diff(int first, const std::string& first_label, int second, const std::string& second_label,
                      std::string* trouble) {
    std::wstring diff = program_on_path(L"diff.exe");
    std::wstring git = diff.empty() ? program_on_path(L"git.exe") : L"";
    if (diff.empty() && git.empty()) {
        *trouble = "no diff.exe or git.exe in a folder of PATH to compare with: install Git for Windows "
                   "(git.exe), or put a diff.exe in a folder of PATH";
        return -1;
    }
    DWORD code = 0;
    std::wstring folder = make_private_folder(&code);
    if (folder.empty()) {
        *trouble = "no temporary folder for the copies that diff compares (Windows error " + std::to_string(code) + ")";
        return -1;
    }
    std::wstring first_name = wide(escaped_label(first_label));
    std::wstring second_name = wide(escaped_label(second_label));
    // The same generation twice: the same content, so no name is shown.
    if (second_name == first_name) second_name += L"%";
    // Made and erased in the extended form, which takes them as they are
    // and past MAX_PATH.
    std::wstring extended = folder.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + folder.substr(2) : L"\\\\?\\" + folder;
    std::wstring first_copy = extended + L"\\" + first_name;
    std::wstring second_copy = extended + L"\\" + second_name;
    int status = -1;
    code = copy_into(first, first_copy);
    if (code == 0) code = copy_into(second, second_copy);
    if (code != 0) {
        *trouble = "cannot copy the files for diff into " + narrow(folder) + " (Windows error " + std::to_string(code) + ")";
    } else if (!diff.empty()) {
        long long exit_code = run_in(diff, {L"diff", L"-u", L"--label", wide(first_label), L"--label", wide(second_label),
                                            L"--", first_name, second_name},
                                     folder, &code);
        if (exit_code < 0) *trouble = "cannot start " + narrow(diff) + " (Windows error " + std::to_string(code) + ")";
        status = exit_code < 0 ? -1 : exit_code == 0 || exit_code == 1 ? static_cast<int>(exit_code) : 2;
    } else {
        long long exit_code = run_in(git, {L"git", L"--no-pager", L"-c", L"core.quotePath=false", L"diff", L"--no-index",
                                           L"--no-color", L"--no-ext-diff", L"--no-textconv", L"--src-prefix=",
                                           L"--dst-prefix=", L"--", first_name, second_name},
                                     folder, &code);
        if (exit_code < 0) *trouble = "cannot start " + narrow(git) + " (Windows error " + std::to_string(code) + ")";
        status = exit_code < 0 ? -1 : exit_code == 0 || exit_code == 1 ? static_cast<int>(exit_code) : 2;
    }
    DeleteFileW(first_copy.c_str());
    DeleteFileW(second_copy.c_str());
    RemoveDirectoryW(folder.c_str());
    return status;
}
