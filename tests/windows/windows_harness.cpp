#include "tests/windows/windows_harness.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

std::filesystem::path folder_of_this_executable() {
    std::vector<wchar_t> path(32768);
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return std::filesystem::path(std::wstring(path.data(), length)).parent_path();
}

}  // namespace

ScratchFolder::ScratchFolder() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0;; ++attempt) {
        std::filesystem::path candidate =
            base / ("keepgen-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Outcome run_keepgen(const std::string& arguments, const std::filesystem::path& folder) {
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (!CreatePipe(&reader, &writer, &inherited, 0)) throw std::runtime_error("CreatePipe");
    SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                 OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = nothing;
    startup.hStdError = writer;
    std::wstring program = (folder_of_this_executable() / "keepgen.exe").wstring();
    int length = MultiByteToWideChar(CP_UTF8, 0, arguments.data(), static_cast<int>(arguments.size()), nullptr, 0);
    std::wstring wide_arguments(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, arguments.data(), static_cast<int>(arguments.size()), &wide_arguments[0], length);
    std::wstring line = L"keepgen.exe " + wide_arguments;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, folder.wstring().c_str(),
                        &startup, &started)) {
        throw std::runtime_error("CreateProcessW");
    }
    CloseHandle(writer);
    CloseHandle(nothing);
    Outcome outcome;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader, buffer, sizeof buffer, &got, nullptr) && got > 0) outcome.error_output.append(buffer, got);
    CloseHandle(reader);
    WaitForSingleObject(started.hProcess, INFINITE);
    GetExitCodeProcess(started.hProcess, &outcome.status);
    CloseHandle(started.hProcess);
    CloseHandle(started.hThread);
    return outcome;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

std::map<std::string, std::string> files_in(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files[entry.path().filename().string()] = read_file(entry.path());
    }
    return files;
}

HeldOpen::HeldOpen(const std::filesystem::path& path, DWORD access, DWORD sharing)
    : handle_(CreateFileW(path.wstring().c_str(), access, sharing, nullptr, OPEN_EXISTING, 0, nullptr)) {}

HeldOpen::~HeldOpen() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}
