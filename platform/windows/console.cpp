#include "platform/console.h"

#include <map>
#include <string>
#include <windows.h>

#include "platform/error_texts.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_console.h"

bool console_is_seen_in(unsigned long session) { return session != 0; }

namespace {

// The session this process runs in: 0 for services and for the tasks that
// Task Scheduler runs whether the user is logged on or not.
DWORD own_session() {
    DWORD session = 1;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 1;
    return session;
}

// The console itself, so that redirecting standard output captures nothing
// and the messages still show; none where nobody can see it. The system
// gives every console program it starts without one a console of its own,
// also in session 0, which has no desktop that a user sees (its isolation
// since Windows Vista): a scheduled task's console there is hidden, and its
// lines go to standard error instead, which the task redirects.
HANDLE console_handle() {
    static HANDLE console = console_is_seen_in(own_session())
                                ? CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_EXISTING, 0, nullptr)
                                : INVALID_HANDLE_VALUE;
    return console;
}

// Writes all of `text`, `left` units, through `write`, which writes some of
// them and says how many: false when a write fails.
template <typename Unit, typename Write>
bool write_whole(const Unit* text, DWORD left, Write write) {
    while (left > 0) {
        DWORD put = 0;
        if (!write(text, left, &put) || put == 0) return false;
        text += put;
        left -= put;
    }
    return true;
}

}  // namespace

// As the report lines end.
const char ERROR_STREAM_LINE_END[] = "\r\n";

bool console_present() { return console_handle() != INVALID_HANDLE_VALUE; }

bool write_to_console(const char* text) {
    HANDLE console = console_handle();
    if (console == INVALID_HANDLE_VALUE) return false;
    std::wstring shown = wide(text);
    write_whole(shown.c_str(), static_cast<DWORD>(shown.size()), [&](const wchar_t* at, DWORD left, DWORD* put) {
        return WriteConsoleW(console, at, left, put, nullptr) != 0;
    });
    return true;
}

bool write_to_error_stream(const std::string& text) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == INVALID_HANDLE_VALUE || error == nullptr) return false;
    return write_whole(text.data(), static_cast<DWORD>(text.size()), [&](const char* at, DWORD left, DWORD* put) {
        return WriteFile(error, at, left, put, nullptr) != 0;
    });
}

namespace {

// The error texts, compiled into the executable as its message table
// (resource 1) from the same source as the Linux catalogue.
constexpr WORD MESSAGE_TABLE = 1;
constexpr WORD UNICODE_ENTRY = 1;

using Texts = std::map<DWORD, std::string>;

// Reads the table's blocks of entries; an entry's text ends in a line end,
// which the reports do not keep.
bool read_message_table(Texts* texts) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(MESSAGE_TABLE), reinterpret_cast<LPCWSTR>(RT_MESSAGETABLE));
    HGLOBAL loaded = found != nullptr ? LoadResource(nullptr, found) : nullptr;
    const auto* table = static_cast<const BYTE*>(loaded != nullptr ? LockResource(loaded) : nullptr);
    if (table == nullptr) return false;
    const auto* data = reinterpret_cast<const MESSAGE_RESOURCE_DATA*>(table);
    for (DWORD block = 0; block < data->NumberOfBlocks; ++block) {
        const MESSAGE_RESOURCE_BLOCK& range = data->Blocks[block];
        const BYTE* entry = table + range.OffsetToEntries;
        for (DWORD id = range.LowId; id <= range.HighId; ++id) {
            const auto* message = reinterpret_cast<const MESSAGE_RESOURCE_ENTRY*>(entry);
            std::string text;
            if (message->Flags == UNICODE_ENTRY) {
                text = narrow(reinterpret_cast<const wchar_t*>(message->Text));
            } else {
                text = reinterpret_cast<const char*>(message->Text);
            }
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            (*texts)[id] = text;
            entry += message->Length;
        }
    }
    return true;
}

const Texts* error_texts() {
    static Texts texts;
    static bool found = read_message_table(&texts);
    return found ? &texts : nullptr;
}

}  // namespace

void open_error_texts() { error_texts(); }

namespace {

// keepgen-history's texts follow keepgen's in the table, from this id on
// (cmake/message-table.cmake).
constexpr int HISTORY_TEXTS = 1000;

TextLookup text_of(int id, const char** text) {
    const Texts* texts = error_texts();
    if (texts == nullptr) return TextLookup::NO_CATALOGUE;
    auto entry = texts->find(static_cast<DWORD>(id));
    if (entry == texts->end()) return TextLookup::NO_TEXT;
    *text = entry->second.c_str();
    return TextLookup::FOUND;
}

}  // namespace

TextLookup catalogue_text(int number, const char** text) {
    if (number < 0 || number >= HISTORY_TEXTS) return error_texts() == nullptr ? TextLookup::NO_CATALOGUE : TextLookup::NO_TEXT;
    return text_of(number, text);
}

TextLookup history_catalogue_text(int number, const char** text) {
    if (number < 0 || number >= HISTORY_TEXTS) return error_texts() == nullptr ? TextLookup::NO_CATALOGUE : TextLookup::NO_TEXT;
    return text_of(HISTORY_TEXTS + number, text);
}
