// Running keepgen.exe as another Windows process, from a raw command-line
// text, in a scratch folder; and the files it leaves there.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <windows.h>

// A fresh folder under the temporary folder, removed with all it holds.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct Outcome {
    DWORD status = 0;
    std::string output;        // standard output, as written
    std::string error_output;  // standard error, as written
    std::string console;       // the console's lines as shown, each ended by "\n"
};

struct PipeReader;

// What a run's environment has besides this process's: "NAME=value" each,
// in place of a variable of that name.
using Environment = std::vector<std::wstring>;

// keepgen.exe (beside this executable), or another program there, started
// with `arguments` as the text after its name, exactly as given, in
// `folder`, in a console of its own (a pseudo console), its standard
// output and error read apart. One that is not finished is ended on
// destruction.
class KeepgenRun {
public:
    KeepgenRun(const std::string& arguments, const std::filesystem::path& folder,
               const std::wstring& program = L"keepgen.exe", const Environment& environment = {});
    // The arguments as UTF-16 units, for names that no UTF-8 text can hold.
    KeepgenRun(const std::wstring& arguments, const std::filesystem::path& folder,
               const std::wstring& program = L"keepgen.exe", const Environment& environment = {});
    ~KeepgenRun();
    KeepgenRun(const KeepgenRun&) = delete;
    KeepgenRun& operator=(const KeepgenRun&) = delete;
    bool still_running_after(DWORD milliseconds);
    // Ctrl+C in the run's console, as a user at its keyboard gives it.
    bool press_ctrl_c();
    // Waits for the end and gives what the run showed.
    Outcome finish();

private:
    HANDLE process_ = nullptr;
    DWORD process_id_ = 0;
    HPCON console_ = nullptr;
    HANDLE input_writer_ = nullptr;
    HANDLE console_reader_ = nullptr;
    HANDLE error_reader_ = nullptr;
    HANDLE output_reader_ = nullptr;
    HANDLE console_thread_ = nullptr;
    HANDLE error_thread_ = nullptr;
    HANDLE output_thread_ = nullptr;
    PipeReader* console_text_ = nullptr;
    PipeReader* error_text_ = nullptr;
    PipeReader* output_text_ = nullptr;
};

// A whole run of keepgen.exe, as KeepgenRun starts it.
Outcome run_keepgen(const std::string& arguments, const std::filesystem::path& folder);
Outcome run_keepgen(const std::wstring& arguments, const std::filesystem::path& folder);

// A whole run of keepgen-history.exe, as KeepgenRun starts it.
Outcome run_history(const std::string& arguments, const std::filesystem::path& folder,
                    const Environment& environment = {});

// The folder of this executable, where the programs under test are.
std::filesystem::path folder_of_this_executable();

// The lines of a screen that a pseudo console's output draws: its text with
// the cursor moves and erasures that the console writes carried out, and
// what only changes the looks (colours, the title) left out. Trailing
// blanks and empty lines at the end are dropped.
std::string rendered_screen(const std::string& output);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// A file read or written by its name exactly as given, in the extended
// form ("\\?\\"), which neither strips a name's trailing dots and blanks
// nor takes it for a device ("aux.txt").
std::string read_file_exactly(const std::wstring& path);
void write_file_exactly(const std::filesystem::path& folder, const std::wstring& name, const std::string& content);

// Every file of the folder, by name, with its content, each read by its
// name exactly.
std::map<std::string, std::string> files_in(const std::filesystem::path& folder);

// Holds a file open as another program would, for as long as it lives:
// with `access` and `sharing` as CreateFileW takes them.
class HeldOpen {
public:
    HeldOpen(const std::filesystem::path& path, DWORD access, DWORD sharing);
    ~HeldOpen();
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};
