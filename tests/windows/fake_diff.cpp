// A stand-in for diff.exe and git.exe in keepgen-history's tests, copied
// under either name into the folders of PATH that a test gives it. It
// writes to standard output which program it is and where it lies, its
// arguments a line each, the folder it runs in, and the content of the
// last two arguments, the files it compares; it ends with 0 when those
// hold the same bytes, 3 when the first starts with "trouble", else 1.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(length), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &converted[0], length, nullptr, nullptr);
    }
    return converted;
}

std::string content_of(const std::wstring& name) {
    std::ifstream stream(name.c_str(), std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    wchar_t own[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    std::string text = "program: " + utf8(std::wstring(own, length)) + "\n";
    for (int index = 1; index < count; ++index) text += "argument: " + utf8(arguments[index]) + "\n";
    text += "folder: " + utf8(folder) + "\n";
    int status = 2;
    if (count >= 3) {
        std::string first = content_of(arguments[count - 2]);
        std::string second = content_of(arguments[count - 1]);
        text += "first: " + first + "\nsecond: " + second + "\n";
        status = first == second ? 0 : first.rfind("trouble", 0) == 0 ? 3 : 1;
    }
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
    return status;
}
