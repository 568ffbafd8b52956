// Facts recorded beside a file's bytes, on Windows: in named streams of
// the file (NTFS's alternate data streams), "NAME:keepgen.owner" for the
// fact "user.keepgen.owner", each opened through the path of the file's
// handle, so that the facts go with the file through every rename and are
// never a file of their own. A volume without named streams (FAT, exFAT,
// and the file systems that Wine shows) takes none: nothing is recorded
// there, and every set on it is one without records.
#include "platform/records.h"

#include <string>
#include <windows.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_files.h"

namespace {

// The longest fact the store records: a name of 255 bytes and a number.
constexpr DWORD LONGEST_FACT = 512;

// The stream of the fact `key` of the file open on `handle`, by the path
// that the handle names now: "" when no such streams can be had (or the
// path cannot), with `taken` false where the volume keeps no named
// streams at all.
std::wstring stream_of(HANDLE handle, const char* key, bool* taken) {
    DWORD flags = 0;
    *taken = GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
             (flags & FILE_NAMED_STREAMS) != 0;
    if (!*taken) return L"";
    DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return L"";
    std::wstring path(length, L'\0');
    length = GetFinalPathNameByHandleW(handle, &path[0], length, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= path.size()) return L"";
    path.resize(length);
    std::string name = key;
    const std::string user = "user.";
    if (name.compare(0, user.size(), user) == 0) name = name.substr(user.size());
    return path + L":" + wide(name);
}

// A new file that is to be erased when its handle closes can have no
// stream opened: the mark goes while its fact is written, and comes back.
class MarkLifted {
public:
    explicit MarkLifted(KeptFile* file)
        : handle_(file->handle), lifted_(!file->temporary_name.empty() && mark_for_erasure(handle_, false)) {}
    ~MarkLifted() {
        if (lifted_) mark_for_erasure(handle_, true);
    }
    MarkLifted(const MarkLifted&) = delete;
    MarkLifted& operator=(const MarkLifted&) = delete;

private:
    HANDLE handle_;
    bool lifted_;
};

}  // namespace

Recorded record_fact(int handle, const char* key, const std::string& value) {
    KeptFile* file = file_of(handle);
    if (file == nullptr) {
        fail_with_number(ERR_BAD_HANDLE);
        return Recorded::FAILED;
    }
    bool taken = false;
    std::wstring stream = stream_of(file->handle, key, &taken);
    if (!taken) return Recorded::NOT_TAKEN;
    if (stream.empty()) {
        fail_with(FileOperation::HANDLE, GetLastError());
        return Recorded::FAILED;
    }
    MarkLifted lifted(file);
    // OPEN_ALWAYS and a new end, not CREATE_ALWAYS, which a hidden file
    // (a new one, under its temporary name) refuses.
    HANDLE opened = CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        fail_with(FileOperation::HANDLE, GetLastError());
        return Recorded::FAILED;
    }
    DWORD put = 0;
    bool written = SetEndOfFile(opened) && WriteFile(opened, value.data(), static_cast<DWORD>(value.size()), &put, nullptr) &&
                   put == value.size() && FlushFileBuffers(opened);
    DWORD code = GetLastError();
    CloseHandle(opened);
    if (!written) {
        fail_with(FileOperation::HANDLE, code);
        return Recorded::FAILED;
    }
    return Recorded::DONE;
}

int recorded_fact(int handle, const char* key, std::string* value) {
    KeptFile* file = file_of(handle);
    if (file == nullptr) return fail_with_number(ERR_BAD_HANDLE);
    bool taken = false;
    std::wstring stream = stream_of(file->handle, key, &taken);
    if (!taken) return 0;
    if (stream.empty()) return fail_with(FileOperation::HANDLE, GetLastError());
    HANDLE opened = CreateFileW(stream.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? 0 : fail_with(FileOperation::HANDLE, code);
    }
    char text[LONGEST_FACT + 1];
    DWORD got = 0;
    DWORD filled = 0;
    bool read = true;
    while (filled < sizeof text && (read = ReadFile(opened, text + filled, sizeof text - filled, &got, nullptr) != 0) &&
           got > 0) {
        filled += got;
    }
    DWORD code = GetLastError();
    CloseHandle(opened);
    if (!read) return fail_with(FileOperation::HANDLE, code);
    // Longer than any the store records: not one of its facts.
    if (filled > LONGEST_FACT) return 0;
    value->assign(text, filled);
    return 1;
}

int forget_fact(int handle, const char* key) {
    KeptFile* file = file_of(handle);
    if (file == nullptr) return fail_with_number(ERR_BAD_HANDLE);
    bool taken = false;
    std::wstring stream = stream_of(file->handle, key, &taken);
    if (!taken) return 0;
    if (stream.empty()) return fail_with(FileOperation::HANDLE, GetLastError());
    if (DeleteFileW(stream.c_str())) return 0;
    DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND ? 0 : fail_with(FileOperation::ERASE, code);
}
