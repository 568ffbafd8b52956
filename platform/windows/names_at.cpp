// Names in an open folder, on Windows: a folder's handle knows the
// folder's name (KeptFile::folder_name), and each of its entries is named
// by joining the two, then handed to the wide file functions. Nothing is
// followed where the store must see a link itself (FILE_FLAG_OPEN_REPARSE_POINT),
// and what was looked at is checked again on the handle opened.
#include "platform/names_at.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include "platform/error_mapping.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/temporary_names.h"
#include "platform/windows/links.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_files.h"

namespace {

// The owner that files an elevated administrator's process creates may be
// given in place of its user (the token's default owner).
const char ADMINISTRATORS[] = "S-1-5-32-544";

std::string text_of_sid(PSID sid) {
    LPWSTR text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "";
    std::string result = narrow(text);
    LocalFree(text);
    return result;
}

// Who this process runs as: its token's user, and whether the token is an
// administrator's elevated one.
struct Runner {
    std::string user;
    bool elevated = false;
};

const Runner& runner() {
    static const Runner found = [] {
        Runner read;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return read;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        // From operator new: aligned for the structure it holds.
        std::vector<BYTE> buffer(size);
        if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            read.user = text_of_sid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
        }
        TOKEN_ELEVATION elevation = {};
        read.elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                        elevation.TokenIsElevated != 0;
        CloseHandle(token);
        return read;
    }();
    return found;
}

// The entries that name the file's owner, or the system and its
// administrators, whom no file can keep out anyway.
bool is_owners_or_systems(PSID sid, PSID owner) {
    return (owner != nullptr && EqualSid(sid, owner)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid) ||
           IsWellKnownSid(sid, WinCreatorOwnerSid);
}

// Whether the access list lets anyone but the owner and the system write
// the file's data, or take the right to (its list or its owner): a missing
// list lets everyone in. Only entries that allow are weighed, so a list
// whose denials keep everyone else out still counts as letting them write.
bool lets_others_write(const ACL* list, PSID owner) {
    if (list == nullptr) return true;
    constexpr ACCESS_MASK WRITING =
        FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;
    for (DWORD index = 0; index < list->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(list), index, &entry)) return true;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // An entry only for what the folder's new files inherit.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
            continue;
        }
        // Both kinds begin with the mask and the security identifier.
        const auto* allowing = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowing->Mask & WRITING) == 0) continue;
        if (!is_owners_or_systems(const_cast<DWORD*>(&allowing->SidStart), owner)) return true;
    }
    return false;
}

// Whether the volume of the open file keeps access lists, asked once for
// each volume.
bool lists_kept(HANDLE handle, unsigned long long volume) {
    static std::map<unsigned long long, bool> kept;
    auto found = kept.find(volume);
    if (found != kept.end()) return found->second;
    bool keeps = keeps_access_lists(handle);
    kept[volume] = keeps;
    return keeps;
}

// The owner, the group and whether others may write, from the file's
// security information. On a volume without access lists (FAT, exFAT)
// nothing is anyone's, and everyone may do anything: every file counts as
// the runner's, and as one that others may write. Where the information
// cannot be read (a list that denies it to this user, who then is not the
// owner), the owner stays unknown.
void read_security(HANDLE handle, bool lists, Look* look) {
    if (!lists) {
        look->owner = runner().user;
        look->others_may_write = true;
        return;
    }
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD result = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, &group, &list, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
        look->others_may_write = true;
        return;
    }
    look->owner = text_of_sid(owner);
    look->group = text_of_sid(group);
    look->others_may_write = lets_others_write(list, owner);
    LocalFree(descriptor);
}

// Seconds and nanoseconds since 1970 of a time in units of 100 ns since
// 1601.
void unix_time_of(LARGE_INTEGER time, long long* seconds, long long* nanoseconds) {
    constexpr long long UNITS_TO_1970 = 116444736000000000LL;
    long long units = time.QuadPart - UNITS_TO_1970;
    long long whole = units / 10000000;
    long long rest = units % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --whole;
    }
    *seconds = whole;
    *nanoseconds = rest * 100;
}

// The error number of a failed open of a name as `how` opens it.
FileOperation operation_of(Opening how) {
    return how == Opening::FILE ? FileOperation::OPEN_FOR_READING : FileOperation::OPEN_GENERATION;
}

// A path that names its own place (a root, a share, a drive), which a
// link's text is not joined to its folder's name for.
bool names_its_own_place(const std::string& path) {
    if (!path.empty() && (path[0] == '\\' || path[0] == '/')) return true;
    return path.size() >= 2 && path[1] == ':';
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

// The mix is a bijection of the high half (the finaliser of SplitMix64),
// so that two IDs that share either half never share a number.
unsigned long long file_number_of(const FileId& id) {
    unsigned long long high = 0;
    unsigned long long low = 0;
    for (int index = 0; index < 8; ++index) high = (high << 8) | id.id[index];
    for (int index = 8; index < 16; ++index) low = (low << 8) | id.id[index];
    if (high == 0) return low;
    unsigned long long mixed = high;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
    return low ^ mixed ^ (mixed >> 31);
}

int look_of(HANDLE handle, Look* look) {
    *look = Look();
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        look->kind = EntryKind::OTHER;
        look->other_kind = "a device";
        read_security(handle, true, look);
        return 0;
    }
    FILE_ATTRIBUTE_TAG_INFO tag;
    FILE_STANDARD_INFO standard;
    FILE_BASIC_INFO basic;
    FileId id;
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) || !file_id_of(handle, &id)) {
        return fail_with(FileOperation::HANDLE, GetLastError());
    }
    look->kind = kind_of_attributes(tag.FileAttributes, tag.ReparseTag);
    look->other_kind = "a device";
    look->device = id.volume;
    look->number = file_number_of(id);
    look->links = standard.NumberOfLinks;
    // Read and write for everyone, less write where the file is read-only:
    // the access list, not these bits, decides who may read.
    look->permissions = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    look->size = standard.EndOfFile.QuadPart;
    look->blocks = standard.AllocationSize.QuadPart / 512;
    look->size_real = true;
    unix_time_of(basic.LastWriteTime, &look->modified, &look->modified_ns);
    unix_time_of(basic.ChangeTime, &look->changed, &look->changed_ns);
    // The creation time tells no file from an earlier one: a file made
    // under the name of one just erased can be given its creation time
    // (the file systems' tunnelling). NTFS gives a reused file number
    // another sequence number, so the number tells.
    look->birth = 0;
    read_security(handle, lists_kept(handle, id.volume), look);
    return 0;
}

int look_at(int folder, const std::string& name, Look* look) {
    *look = Look();
    if (name.empty()) return fail_with_number(ERR_NOT_FOUND);
    std::wstring path = system_name_at(folder, name);
    if (path.empty()) return fail_with_number(ERR_BAD_HANDLE);
    HANDLE handle = open_attributes_only(path, false);
    if (handle == INVALID_HANDLE_VALUE) return fail_with(FileOperation::OPEN_GENERATION, GetLastError());
    int looked = look_of(handle, look);
    CloseHandle(handle);
    if (looked != 0) look->kind = EntryKind::MISSING;
    return looked;
}

int look_at_handle(int handle, Look* look) {
    HANDLE system = system_handle(handle);
    if (system == INVALID_HANDLE_VALUE) return fail_with_number(ERR_BAD_HANDLE);
    return look_of(system, look);
}

// The share mode lets others read and nobody write, for as long as the
// handle is open: a process that holds the file open for writing keeps
// this open out, and this handle keeps writers out, as a lease that never
// breaks would (Opened::leased). A file to rewrite is shared with nobody.
// The name is opened as itself, never through a link: a link there is
// refused, and any other reparse point is opened once more through its
// filter, which gives its data (a placeholder's or a compressed file's),
// while the first handle, which shares no deletion, holds the name to the
// same file.
//
// The file to back up, where its own program holds it open for writing,
// sharing reading (a log, a settings file kept open), is opened sharing
// writing too: it can never be read otherwise. Its copy is then watched
// (see watch_for_writers); a holder that shares no reading keeps it out,
// as a lock would (Opened::locked).
Opened open_at(int folder, const std::string& name, Opening how, const Look* expected) {
    Opened opened;
    FileOperation operation = operation_of(how);
    if (name.empty()) {
        fail_with_number(ERR_NOT_FOUND);
        return opened;
    }
    std::wstring system = system_name_at(folder, name);
    if (system.empty()) {
        fail_with_number(ERR_BAD_HANDLE);
        return opened;
    }
    DWORD access = how == Opening::REWRITING ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    // A generation held open may still be renamed and erased by the run
    // that holds it (a restore holds generation n across the backup that
    // renumbers the set), as a file open elsewhere may on Linux: the folder's
    // lock, not the share mode, keeps other runs away from its name.
    DWORD sharing = how == Opening::REWRITING ? 0 : how == Opening::GENERATION ? FILE_SHARE_READ | FILE_SHARE_DELETE : FILE_SHARE_READ;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
    HANDLE handle =
        CreateFileW(system.c_str(), access, sharing, nullptr, OPEN_EXISTING, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool shared_with_writers = false;
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION && how == Opening::FILE) {
        sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        handle = CreateFileW(system.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                             flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        shared_with_writers = true;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        opened.locked = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
        fail_with(operation, code);
        return opened;
    }
    auto refuse = [&](int number) {
        CloseHandle(handle);
        fail_with_number(number);
        return opened;
    };
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        kind_of_attributes(tag.FileAttributes, tag.ReparseTag) != EntryKind::REGULAR_FILE) {
        return refuse(ERR_ACCESS);
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        HANDLE through = CreateFileW(system.c_str(), access, sharing, nullptr, OPEN_EXISTING, flags, nullptr);
        if (through == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            CloseHandle(handle);
            fail_with(operation, code);
            return opened;
        }
        bool same = identity_of(through) == identity_of(handle);
        CloseHandle(handle);
        handle = through;
        if (!same) return refuse(ERR_ACCESS);
    }
    if (look_of(handle, &opened.look) != 0) {
        int number = error_number;
        return refuse(number);
    }
    if (opened.look.kind != EntryKind::REGULAR_FILE) return refuse(ERR_ACCESS);
    if (expected != nullptr && !opened.look.same_file_as(*expected)) return refuse(ERR_NOT_FOUND);
    opened.leased = how == Opening::FILE && !shared_with_writers;
    KeptFile file;
    file.handle = handle;
    file.shared_with_writers = shared_with_writers;
    opened.handle = keep(file);
    return opened;
}

int open_folder_at(int folder, const std::string& path) {
    if (path.empty()) return fail_with_number(ERR_NOT_FOUND);
    if (names_its_own_place(path)) return open_folder(path.c_str());
    std::string joined = name_in(folder, path);
    if (joined.empty()) return fail_with_number(ERR_BAD_HANDLE);
    return open_folder(joined.c_str());
}

std::string link_text(const std::wstring& substitute_name, bool relative) {
    const std::wstring native = L"\\??\\";
    const std::wstring share = L"\\??\\UNC\\";
    if (relative) return narrow(substitute_name);
    if (substitute_name.compare(0, share.size(), share) == 0) {
        return narrow(L"\\\\" + substitute_name.substr(share.size()));
    }
    if (substitute_name.compare(0, native.size(), native) == 0) {
        std::wstring rest = substitute_name.substr(native.size());
        bool drive = rest.size() >= 2 && rest[1] == L':';
        return narrow(drive ? rest : L"\\\\?\\" + rest);
    }
    return narrow(substitute_name);
}

namespace {

// The reparse data of symbolic links and junctions (REPARSE_DATA_BUFFER):
// after the tag and the data's length, the offsets and lengths in bytes of
// the substitute and print names in the path buffer, which for a symbolic
// link follows a field of flags.
struct ReparseHeader {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
};
constexpr DWORD SYMBOLIC_LINK_IS_RELATIVE = 1;  // SYMLINK_FLAG_RELATIVE

}  // namespace

bool read_link_at(int folder, const std::string& name, std::string* text) {
    std::wstring path = system_name_at(folder, name);
    if (name.empty() || path.empty()) return false;
    HANDLE handle = open_attributes_only(path, false);
    if (handle == INVALID_HANDLE_VALUE) return false;
    static_assert(sizeof(ReparseHeader) == 16, "the reparse data's header");
    std::string data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, '\0');
    DWORD got = 0;
    bool read = DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, &data[0], static_cast<DWORD>(data.size()),
                                &got, nullptr) != 0;
    CloseHandle(handle);
    if (!read || got < sizeof(ReparseHeader)) return false;
    ReparseHeader header;
    std::memcpy(&header, data.data(), sizeof header);
    std::size_t names = sizeof header;
    bool relative = false;
    if (header.tag == IO_REPARSE_TAG_SYMLINK) {
        DWORD flags = 0;
        if (got < names + sizeof flags) return false;
        std::memcpy(&flags, data.data() + names, sizeof flags);
        relative = (flags & SYMBOLIC_LINK_IS_RELATIVE) != 0;
        names += sizeof flags;
    } else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) {
        return false;
    }
    std::size_t start = names + header.substitute_offset;
    if (header.substitute_length == 0 || start + header.substitute_length > got) return false;
    std::wstring substitute(header.substitute_length / sizeof(wchar_t), L'\0');
    std::memcpy(&substitute[0], data.data() + start, substitute.size() * sizeof(wchar_t));
    *text = link_text(substitute, relative);
    return true;
}

// Within one volume, never by copying (no MOVEFILE_COPY_ALLOWED): a move
// to another volume fails as one across file systems. A name that exists,
// a link that leads nowhere included, is refused before anything moves,
// also when the old name is missing.
int rename_at(int folder, const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return fail_with_number(ERR_NOT_FOUND, 1);
    std::wstring old_path = system_name_at(folder, from);
    std::wstring new_path = system_name_at(folder, to);
    if (old_path.empty()) return fail_with_number(ERR_BAD_HANDLE, 1);
    if (exists(new_path)) return fail_with_number(ERR_ACCESS, 1);
    if (!MoveFileExW(old_path.c_str(), new_path.c_str(), 0)) {
        return fail_with(FileOperation::RENAME, GetLastError(), 1);
    }
    return 0;
}

int erase_at(int folder, const std::string& name) {
    if (name.empty()) return fail_with_number(ERR_NOT_FOUND);
    std::wstring path = system_name_at(folder, name);
    if (path.empty()) return fail_with_number(ERR_BAD_HANDLE);
    if (!DeleteFileW(path.c_str())) return fail_with(FileOperation::ERASE, GetLastError());
    return 0;
}

// What is moved aside is to be erased, and DeleteFileW refuses a read-only
// file: such a file is not moved either, so that the rotation stops before
// anything has moved instead of leaving it behind under its temporary name.
int move_aside_at(int folder, const std::string& name, const std::string& tag, const std::string& owner,
                  std::string* aside) {
    if (name.empty()) return fail_with_number(ERR_NOT_FOUND, 1);
    KeptFile* held = file_of(folder);
    if (held == nullptr || held->folder_name.empty()) return fail_with_number(ERR_BAD_HANDLE, 1);
    std::string folder_name = held->folder_name;
    std::wstring path = system_name_in(folder_name, name);
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail_with(FileOperation::RENAME, GetLastError(), 1);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return fail_with_number(ERR_ACCESS, 1);
    NameTry moved = make_under_temporary_name(
        name, tag, longest_name_in(folder),
        [&](const std::string& tried) {
            return name_try(MoveFileExW(path.c_str(), system_name_in(folder_name, tried).c_str(), 0) != 0);
        },
        aside, owner_for_hash(name, owner));
    return moved == NameTry::MADE ? 0 : failure_of(moved, FileOperation::RENAME, 1);
}

int create_empty_temporary_at(int folder, const std::string& name, const std::string& tag, const std::string& owner,
                              std::string* made) {
    if (name.empty()) return fail_with_number(ERR_NOT_FOUND);
    KeptFile* held = file_of(folder);
    if (held == nullptr || held->folder_name.empty()) return fail_with_number(ERR_BAD_HANDLE);
    std::string folder_name = held->folder_name;
    NameTry outcome = make_under_temporary_name(
        name, tag, longest_name_in(folder),
        [&](const std::string& tried) {
            HANDLE handle = CreateFileW(system_name_in(folder_name, tried).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_WRITE_THROUGH, nullptr);
            if (handle == INVALID_HANDLE_VALUE) return name_try(false);
            CloseHandle(handle);
            return NameTry::MADE;
        },
        made, owner_for_hash(name, owner));
    return outcome == NameTry::MADE ? 0 : failure_of(outcome, FileOperation::OPEN_FOR_WRITING);
}

// Windows documents no flush of a folder's names for programs (a whole
// volume's needs administrative rights, and MOVEFILE_WRITE_THROUGH makes
// durable only a move that copies, which is never made here): the names
// are as durable as the file system's log of its metadata makes them, and
// there is nothing to do.
int flush_folder(int) { return 0; }

// Windows lists no holders of a file's share modes or a mutex's owner to
// other processes.
bool find_lock_holder(const Look&, long*, std::string*) { return false; }

bool is_runners(const std::string& owner) {
    const Runner& running = runner();
    if (owner.empty()) return false;
    return owner == running.user || (running.elevated && owner == ADMINISTRATORS);
}

std::string owner_change_told(const std::string& owner) { return "make " + owner_shown(owner) + " their owner"; }

std::string owner_shown(const std::string& owner) {
    if (owner.empty()) return "an unknown user";
    static std::map<std::string, std::string> shown;
    auto found = shown.find(owner);
    if (found != shown.end()) return found->second;
    std::string text = "user " + owner;
    PSID sid = nullptr;
    if (ConvertStringSidToSidW(wide(owner).c_str(), &sid)) {
        wchar_t name[256];
        wchar_t domain[256];
        DWORD name_size = 256;
        DWORD domain_size = 256;
        SID_NAME_USE use;
        if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
            text = "user " + (domain[0] != L'\0' ? narrow(domain) + "\\" : std::string()) + narrow(name);
        }
        LocalFree(sid);
    }
    shown[owner] = text;
    return text;
}

// Every file system of Windows tells a file's size.
bool sizes_are_real(int) { return true; }
