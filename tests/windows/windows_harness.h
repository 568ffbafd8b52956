// Running keepgen.exe as another Windows process, from a raw command-line
// text, in a scratch folder; and the files it leaves there.
#pragma once

#include <filesystem>
#include <map>
#include <string>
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
    std::string error_output;  // standard error, as written
    std::string console;       // the console's lines as shown, each ended by "\n"
};

struct PipeReader;

// keepgen.exe (beside this executable) started with `arguments` as the text
// after its name, exactly as given, in `folder`, in a console of its own
// (a pseudo console). One that is not finished is ended on destruction.
class KeepgenRun {
public:
    KeepgenRun(const std::string& arguments, const std::filesystem::path& folder);
    // The arguments as UTF-16 units, for names that no UTF-8 text can hold.
    KeepgenRun(const std::wstring& arguments, const std::filesystem::path& folder);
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
    HANDLE console_thread_ = nullptr;
    HANDLE error_thread_ = nullptr;
    PipeReader* console_text_ = nullptr;
    PipeReader* error_text_ = nullptr;
};

// A whole run of keepgen.exe, as KeepgenRun starts it.
Outcome run_keepgen(const std::string& arguments, const std::filesystem::path& folder);
Outcome run_keepgen(const std::wstring& arguments, const std::filesystem::path& folder);

// The lines of a screen that a pseudo console's output draws: its text with
// the cursor moves and erasures that the console writes carried out, and
// what only changes the looks (colours, the title) left out. Trailing
// blanks and empty lines at the end are dropped.
std::string rendered_screen(const std::string& output);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Every file of the folder, by name, with its content.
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
