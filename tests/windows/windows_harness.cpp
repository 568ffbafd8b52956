/*
 * Starts a program under a pseudo console and gathers what it leaves behind: console output,
 * standard output, standard error, exit status and files. KeepgenRun's constructor gives the three
 * outputs a pipe each and a thread each that runs read_all into a PipeReader; finish waits for the
 * process, then for the threads, and only then reads their texts, which no lock guards. The
 * console's bytes are replayed on a Screen to get the lines a user would see. The file helpers
 * beside it partly go through the extended path form, so that odd names reach the file system
 * unchanged.
 */
#include "tests/windows/windows_harness.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

std::filesystem::path folder_of_this_executable() {
    // The size is about the longest path Windows can give, so the name is not cut off. The
    // returned length leaves out the closing null, and so does the string built from it.
    std::vector<wchar_t> path(32768);
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return std::filesystem::path(std::wstring(path.data(), length)).parent_path();
}

ScratchFolder::ScratchFolder() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    // create_directory gives false when the folder is already there, and the next number is tried;
    // other failures throw. With process 4120, a first folder still in place ends in "-4120-0" and
    // the second becomes "-4120-1". The process id keeps test programs running side by side apart.
    for (unsigned attempt = 0;; ++attempt) {
        std::filesystem::path candidate =
            base / ("keepgen-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
}

// The files are erased by their names exactly first: the runtime's own
// erasure would take "NUL" for the device, and strip "dot.ini." to a name
// that is not there.
ScratchFolder::~ScratchFolder() {
    // The extended prefix turns off the resolving of relative paths, so the path has to be made
    // absolute first.
    std::wstring absolute = L"\\\\?\\" + std::filesystem::absolute(path_).wstring();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((absolute + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            // Skips "." and ".." as well as real subfolders, which are left to remove_all below.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                std::wstring name = absolute + L"\\" + found.cFileName;
                // DeleteFileW refuses a read-only file, so the attributes are reset before it.
                SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(name.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    // A destructor must not throw: with an error code, remove_all reports a failure there, and it
    // is dropped.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Everything a pipe gives until its writers are gone.
struct PipeReader {
    // Owned by KeepgenRun, which closes it after the reading thread has ended.
    HANDLE pipe;
    std::string text;
};

namespace {

// Converts UTF-8 in two calls, the first to measure and the second to fill. The size is passed
// explicitly, so no closing null is counted; empty text measures 0 and skips the second call.
std::wstring wide_text(const std::string& text) {
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring converted(static_cast<std::size_t>(length), L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &converted[0], length);
    return converted;
}

// Thread body for one pipe. ReadFile blocks while a write end is open somewhere and fails once the
// last one is closed, which ends the loop; a write handle left open by mistake would keep the
// thread, and finish, waiting forever.
DWORD WINAPI read_all(void* argument) {
    auto* reader = static_cast<PipeReader*>(argument);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) reader->text.append(buffer, got);
    return 0;
}

// Used both to create the pseudo console and by Screen::put to wrap, so that the replay breaks
// lines where the console does.
constexpr SHORT CONSOLE_WIDTH = 200;
constexpr SHORT CONSOLE_HEIGHT = 60;

std::wstring name_of_variable(const std::wstring& entry) {
    // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose name begins
    // with '='; this one gives "=C:". Names are compared in capitals since Windows ignores their
    // case: "Path=x" gives "PATH".
    std::wstring name = entry.substr(0, entry.find(L'=', 1));
    for (wchar_t& unit : name) unit = static_cast<wchar_t>(towupper(unit));
    return name;
}

// This process's environment with `changes` in place of the variables of
// their names, as CreateProcessW takes an environment block.
std::wstring environment_block(const Environment& changes) {
    std::vector<std::wstring> entries;
    wchar_t* own = GetEnvironmentStringsW();
    // The block is a run of null-ended strings closed by an empty one, which stops the loop.
    for (const wchar_t* entry = own; *entry != L'\0'; entry += wcslen(entry) + 1) entries.emplace_back(entry);
    FreeEnvironmentStringsW(own);
    for (const std::wstring& change : changes) {
        std::wstring name = name_of_variable(change);
        // The old entry goes before the new one is added, so of two changes with the same name the
        // later wins.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::wstring& entry) { return name_of_variable(entry) == name; }),
                      entries.end());
        entries.push_back(change);
    }
    std::wstring block;
    // "A=1" and "B=2" become A=1, null, B=2, null, and the return adds the second null that ends
    // the block.
    for (const std::wstring& entry : entries) block += entry + L'\0';
    return block + L'\0';
}

}  // namespace

KeepgenRun::KeepgenRun(const std::string& arguments, const std::filesystem::path& folder, const std::wstring& program,
                       const Environment& environment)
    : KeepgenRun(wide_text(arguments), folder, program, environment) {}

KeepgenRun::KeepgenRun(const std::wstring& arguments, const std::filesystem::path& folder, const std::wstring& program,
                       const Environment& environment) {
    // The console first: its host process must not inherit the handles
    // meant for keepgen, or standard error would never reach its end.
    HANDLE console_input = nullptr, console_output = nullptr;
    // Without security attributes these ends are not inheritable, so the child started below does
    // not receive them as handles.
    if (!CreatePipe(&console_input, &input_writer_, nullptr, 0) || !CreatePipe(&console_reader_, &console_output, nullptr, 0)) {
        throw std::runtime_error("CreatePipe");
    }
    if (FAILED(CreatePseudoConsole({CONSOLE_WIDTH, CONSOLE_HEIGHT}, console_input, console_output, 0, &console_))) {
        throw std::runtime_error("CreatePseudoConsole");
    }
    // The console's own ends of the pipes are its to keep.
    CloseHandle(console_input);
    CloseHandle(console_output);
    // Reading starts before the program does, so console output cannot fill the pipe and block its
    // writer.
    console_text_ = new PipeReader{console_reader_, ""};
    console_thread_ = CreateThread(nullptr, 0, read_all, console_text_, 0, nullptr);

    // Makes the handles created with it inheritable. That covers both ends of a pipe, so each
    // reading end is taken back below and only the writing ends pass to the child.
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE error_writer = nullptr;
    if (!CreatePipe(&error_reader_, &error_writer, &inherited, 0)) throw std::runtime_error("CreatePipe");
    SetHandleInformation(error_reader_, HANDLE_FLAG_INHERIT, 0);
    HANDLE output_writer = nullptr;
    if (!CreatePipe(&output_reader_, &output_writer, &inherited, 0)) throw std::runtime_error("CreatePipe");
    SetHandleInformation(output_reader_, HANDLE_FLAG_INHERIT, 0);
    // Serves as standard input: a read from it meets the end at once instead of waiting for a key.
    HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                 OPEN_EXISTING, 0, nullptr);
    SIZE_T size = 0;
    // This call only asks for the size and is expected to fail; the second one sets the list up in
    // the buffer, which must outlive CreateProcessW.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    InitializeProcThreadAttributeList(list, 1, 0, &size);
    // The attribute's value is the console handle itself, not a pointer to it.
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console_, sizeof console_, nullptr, nullptr);
    STARTUPINFOEXW startup = {};
    // The size of the extended structure, which goes together with EXTENDED_STARTUPINFO_PRESENT in
    // the call below.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nothing;
    startup.StartupInfo.hStdOutput = output_writer;
    startup.StartupInfo.hStdError = error_writer;
    startup.lpAttributeList = list;
    std::wstring path = (folder_of_this_executable() / program).wstring();
    // The program's name stands first, as a command line has it, and the arguments follow without
    // any quoting added. CreateProcessW may write into this text, hence a string of its own.
    std::wstring line = program + L" " + arguments;
    std::wstring block = environment_block(environment);
    PROCESS_INFORMATION started = {};
    bool created = CreateProcessW(path.c_str(), &line[0], nullptr, nullptr, TRUE,
                                  EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                  environment.empty() ? nullptr : &block[0], folder.wstring().c_str(),
                                  &startup.StartupInfo, &started) != 0;
    // Taken before the handles are closed, since those calls may replace the last error.
    DWORD code = GetLastError();
    // The child has its own copies by now. If these stayed open, the reading threads would never
    // see the end of their pipes.
    CloseHandle(error_writer);
    CloseHandle(output_writer);
    CloseHandle(nothing);
    DeleteProcThreadAttributeList(list);
    if (!created) throw std::runtime_error("CreateProcessW: error " + std::to_string(code));
    // Holding this handle also keeps the process id from being reused, on which press_ctrl_c
    // relies.
    process_ = started.hProcess;
    process_id_ = started.dwProcessId;
    CloseHandle(started.hThread);
    error_text_ = new PipeReader{error_reader_, ""};
    error_thread_ = CreateThread(nullptr, 0, read_all, error_text_, 0, nullptr);
    output_text_ = new PipeReader{output_reader_, ""};
    output_thread_ = CreateThread(nullptr, 0, read_all, output_text_, 0, nullptr);
}

bool KeepgenRun::still_running_after(DWORD milliseconds) {
    // Only a wait that runs out counts as running; 0 milliseconds asks without waiting.
    return WaitForSingleObject(process_, milliseconds) == WAIT_TIMEOUT;
}

// The event goes to every process of a console: this one joins the run's
// for the moment, ignoring the event itself.
bool KeepgenRun::press_ctrl_c() {
    // A process can be attached to one console at most, so AttachConsole would fail while the old
    // one is kept.
    FreeConsole();
    if (!AttachConsole(process_id_)) return false;
    SetConsoleCtrlHandler(nullptr, TRUE);  // not for this process
    // Group 0 means every process attached to the console. True says that the event was sent, not
    // that the program has reacted to it.
    bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    FreeConsole();
    return sent;
}

// The order matters: the process ends first, then the two pipe readers, which run dry once the
// write ends are gone, and the console last, because its pipe stays open until the pseudo console
// is closed. The console's reader is still running at that moment and takes its last output.
Outcome KeepgenRun::finish() {
    Outcome outcome;
    WaitForSingleObject(process_, INFINITE);
    GetExitCodeProcess(process_, &outcome.status);
    WaitForSingleObject(error_thread_, INFINITE);
    WaitForSingleObject(output_thread_, INFINITE);
    // Closing the console ends its output, and so the reading.
    ClosePseudoConsole(console_);
    // Null marks the run as finished, so the destructor does not end it again.
    console_ = nullptr;
    WaitForSingleObject(console_thread_, INFINITE);
    outcome.error_output = error_text_->text;
    outcome.output = output_text_->text;
    outcome.console = rendered_screen(console_text_->text);
    return outcome;
}

KeepgenRun::~KeepgenRun() {
    // An unfinished run is ended with status 1 and then finished like any other, so no thread
    // still uses the handles and readers released below.
    if (console_ != nullptr) {
        TerminateProcess(process_, 1);
        finish();
    }
    for (HANDLE handle : {process_, error_thread_, output_thread_, console_thread_, error_reader_, output_reader_,
                          console_reader_, input_writer_}) {
        CloseHandle(handle);
    }
    delete output_text_;
    delete error_text_;
    delete console_text_;
}

Outcome run_keepgen(const std::string& arguments, const std::filesystem::path& folder) {
    return KeepgenRun(arguments, folder).finish();
}

Outcome run_keepgen(const std::wstring& arguments, const std::filesystem::path& folder) {
    return KeepgenRun(arguments, folder).finish();
}

Outcome run_history(const std::string& arguments, const std::filesystem::path& folder, const Environment& environment) {
    return KeepgenRun(arguments, folder, L"keepgen-history.exe", environment).finish();
}

namespace {

// A screen of text lines with a cursor, drawn by a console's output.
class Screen {
public:
    // Each character either moves the cursor or is put at it; escape takes the position after ESC
    // and gives back the one after the whole sequence.
    void draw(const std::string& output) {
        std::size_t at = 0;
        while (at < output.size()) {
            char character = output[at++];
            if (character == '\x1b' && at < output.size()) {
                at = escape(output, at);
            } else if (character == '\r') {
                column_ = 0;
            } else if (character == '\n') {
                // Goes down without returning to column 0; the '\r' of a "\r\n" does that.
                ++row_;
            } else if (character == '\b') {
                if (column_ > 0) --column_;
            } else if (character == '\t') {
                // To the next multiple of 8: column 3 goes to 8, and column 8 to 16.
                column_ = (column_ / 8 + 1) * 8;
            } else if (character == '\a') {
            } else {
                put(character);
            }
        }
    }

    std::string lines() const {
        std::string text;
        std::size_t last = lines_.size();
        while (last > 0 && trimmed(lines_[last - 1]).empty()) --last;
        for (std::size_t index = 0; index < last; ++index) text += trimmed(lines_[index]) + "\n";
        return text;
    }

private:
    static std::string trimmed(const std::string& line) {
        std::size_t end = line.find_last_not_of(' ');
        return end == std::string::npos ? "" : line.substr(0, end + 1);
    }

    // Rows come into being when they are written or erased, not when the cursor passes them. The
    // reference holds only until lines_ grows again.
    std::string& line() {
        if (lines_.size() <= row_) lines_.resize(row_ + 1);
        return lines_[row_];
    }

    void put(char character) {
        // The wrap waits for the next character. After the 200th the column is 200 and the row
        // unchanged, so a "\r\n" following a full line leaves no empty line behind it.
        if (column_ >= static_cast<std::size_t>(CONSOLE_WIDTH)) {
            column_ = 0;
            ++row_;
        }
        std::string& text = line();
        // Fills the gap when the cursor was moved past the line's end: "abc" with the cursor at
        // column 10 grows to 11 characters before the last one is set.
        if (text.size() <= column_) text.resize(column_ + 1, ' ');
        text[column_++] = character;
    }

    // After ESC: a control sequence (CSI), an operating system command
    // (OSC, ended by BEL or ESC \), or one character more.
    std::size_t escape(const std::string& output, std::size_t at) {
        char kind = output[at++];
        if (kind == ']') {
            while (at < output.size() && output[at] != '\a' && !(output[at] == '\x1b' && at + 1 < output.size())) ++at;
            // Steps over BEL, or over both characters of ESC \. For a sequence cut off by the end
            // of the text the result may lie past the end, which stops draw's loop.
            return output[at] == '\a' ? at + 1 : at + 2;
        }
        if (kind != '[') return at;
        std::string parameters;
        while (at < output.size() && (output[at] < 0x40 || output[at] > 0x7e)) parameters += output[at++];
        // A sequence without its final character is dropped.
        if (at >= output.size()) return at;
        control(output[at], parameters);
        return at + 1;
    }

    void control(char final, const std::string& parameters) {
        std::vector<int> values;
        std::size_t start = 0;
        // With "<=", empty parameters still give one value, 0, and "5;" gives 5 and 0.
        while (start <= parameters.size()) {
            std::size_t end = parameters.find(';', start);
            if (end == std::string::npos) end = parameters.size();
            std::string value = parameters.substr(start, end - start);
            // Text that does not begin with a digit counts as 0, such as the "?25" of a private
            // mode.
            values.push_back(!value.empty() && value[0] >= '0' && value[0] <= '9' ? std::stoi(value) : 0);
            start = end + 1;
        }
        // A missing value and a 0 both give the default. The console counts rows and columns from
        // 1 and Screen from 0: "5;10" with 'H' sets row 4 and column 9, and no parameters set 0
        // and 0.
        auto value = [&](std::size_t index, int otherwise) {
            return index < values.size() && values[index] > 0 ? values[index] : otherwise;
        };
        switch (final) {
        case 'H':
        case 'f':
            row_ = static_cast<std::size_t>(value(0, 1) - 1);
            column_ = static_cast<std::size_t>(value(1, 1) - 1);
            break;
        // The positions are unsigned; the minimum stops the move at 0 instead of wrapping round to
        // a huge number.
        case 'A': row_ -= std::min<std::size_t>(row_, static_cast<std::size_t>(value(0, 1))); break;
        case 'B': row_ += static_cast<std::size_t>(value(0, 1)); break;
        case 'C': column_ += static_cast<std::size_t>(value(0, 1)); break;
        case 'D': column_ -= std::min<std::size_t>(column_, static_cast<std::size_t>(value(0, 1))); break;
        case 'G': column_ = static_cast<std::size_t>(value(0, 1) - 1); break;
        case 'd': row_ = static_cast<std::size_t>(value(0, 1) - 1); break;
        case 'K':
            if (values.empty() || values[0] == 0) {
                // Cutting the line is the same as blanking its rest, since put pads with blanks
                // and lines trims them.
                if (line().size() > column_) line().resize(column_);
            } else {
                line().clear();
            }
            break;
        case 'X': {
            std::string& text = line();
            // Blanks characters in place: the cursor stays and nothing moves up. With "abcdef",
            // column 2 and a count of 3, the line becomes "ab   f". Past the stored end there is
            // nothing to blank.
            for (std::size_t index = column_; index < column_ + static_cast<std::size_t>(value(0, 1)) && index < text.size();
                 ++index) {
                text[index] = ' ';
            }
            break;
        }
        case 'J':
            // The cursor keeps its place, and line() makes the rows again when they are next
            // written.
            if (value(0, 0) == 2) lines_.clear();
            break;
        default: break;  // colours, modes, the cursor's looks
        }
    }

    std::vector<std::string> lines_;
    // Counted from 0, and may lie beyond the rows that lines_ holds.
    std::size_t row_ = 0;
    std::size_t column_ = 0;
};

}  // namespace

std::string rendered_screen(const std::string& output) {
    Screen screen;
    screen.draw(output);
    return screen.lines();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    // Binary keeps "\n" from becoming "\r\n". The stream is a temporary, so the file is written
    // and closed by the end of this statement.
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string.
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

std::string read_file_exactly(const std::wstring& path) {
    // Sharing everything lets the file be read while another handle has it open, provided that
    // handle shares reading. The prefix is up to the caller; the path is used as it comes.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // A file that cannot be opened looks the same as an empty one.
    if (file == INVALID_HANDLE_VALUE) return "";
    std::string content;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
    CloseHandle(file);
    return content;
}

void write_file_exactly(const std::filesystem::path& folder, const std::wstring& name, const std::string& content) {
    std::wstring path = L"\\\\?\\" + std::filesystem::absolute(folder).wstring() + L"\\" + name;
    // Replaces a file already there, and shares it with nobody until it is closed.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW: error " + std::to_string(GetLastError()));
    DWORD put = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &put, nullptr);
    CloseHandle(file);
}

// Read with the system's own search in the extended form, which, unlike
// the runtime's directory iterator, takes folders past MAX_PATH.
std::map<std::string, std::string> files_in(const std::filesystem::path& folder) {
    // Sorted by name, so a comparison does not depend on the order in which the system lists the
    // folder.
    std::map<std::string, std::string> files;
    std::wstring absolute = std::filesystem::absolute(folder).wstring();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((L"\\\\?\\" + absolute + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) throw std::runtime_error("FindFirstFileW");
    do {
        std::wstring name = found.cFileName;
        // In a do-while loop, continue still goes through the condition, so the search moves on.
        if (name == L"." || name == L"..") continue;
        // A subfolder is listed too, with empty content, because CreateFileW does not open a
        // folder with these flags.
        files[std::filesystem::path(name).string()] = read_file_exactly(L"\\\\?\\" + absolute + L"\\" + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
}

// A failed open does not throw; is_open tells of it.
HeldOpen::HeldOpen(const std::filesystem::path& path, DWORD access, DWORD sharing)
    : handle_(CreateFileW(path.wstring().c_str(), access, sharing, nullptr, OPEN_EXISTING, 0, nullptr)) {}

HeldOpen::~HeldOpen() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}
