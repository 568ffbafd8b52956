/*
 * Turns a file specification into an open file and settles which generation set it uses. find_file
 * starts in the held generations folder and follows symbolic links one at a time, leaving the
 * final folder, name and look in a FileAtHand. open_file later opens exactly that folder and name.
 * Between the two, choose_set uses the outcome of discovery on the stem's set to decide whether
 * the file must use the set of its whole name instead.
 */
#include <memory>
#include <string_view>

#include "generations/folder.h"
#include "generations/generations.h"
#include "generations/trust.h"
#include "platform/file_services.h"
#include "platform/paths.h"

namespace {

// As many links one after another as the kernel follows in a path.
constexpr int MOST_LINKS = 40;

// Where a link's text leads: the folder part (relative to the link's
// folder, or absolute) and the name in it.
void split_link_text(const std::string& text, std::string* folder, std::string* name) {
    // The two parts joined give the text again: "sub/a.txt" splits into "sub/" and "a.txt", while
    // a plain "a.txt" leaves the folder empty, which keeps find_file in the folder it is in.
    std::size_t length = folder_part_length(text);
    *folder = text.substr(0, length);
    *name = text.substr(length);
}

}  // namespace

FileFound find_file(GenerationFolder& held, const char* file_specification, bool known_regular, FileAtHand* file) {
    const FolderState& generations = held.state();
    FileFound found;
    *file = FileAtHand();
    std::string_view specification(file_specification);
    file->specification.assign(specification);
    file->own_name.assign(specification.substr(folder_part_length(specification)));
    // This handle is borrowed from the held folder, so the FileAtHand is usable only while that
    // folder stays held.
    file->folder = generations.handle;
    file->name.assign(file->own_name);
    if (known_regular) {
        file->look.kind = EntryKind::REGULAR_FILE;
        return found;
    }
    int folder = generations.handle;
    Look folder_look = generations.look;
    std::string name = file->own_name;
    std::string shown_folder = folder_part_of(file_specification);
    for (int followed = 0;; ++followed) {
        if (look_at(folder, name, &file->look) != 0) {
            found.outcome = error_number == ERR_NOT_FOUND ? Finding::MISSING : Finding::UNREADABLE;
            return found;
        }
        if (file->look.kind == EntryKind::REGULAR_FILE) break;
        if (file->look.kind != EntryKind::SYMBOLIC_LINK) {
            found.outcome = Finding::NOT_REGULAR;
            return found;
        }
        // A link in a folder that others may write leads where its owner
        // wants: only the program's own user's links and those of the
        // folder's owner are followed.
        if (!is_runners(file->look.owner) && file->look.owner != folder_look.owner) {
            found.outcome = Finding::LINK_REFUSED;
            found.link = file->look;
            found.folder_owner = folder_look.owner;
            found.link_name = shown_folder + name;
            return found;
        }
        std::string text, next_folder, next_name;
        // The count starts at 0, so 40 links are followed and a 41st ends the search as MISSING,
        // which also stops a loop of links.
        if (followed == MOST_LINKS || !read_link_at(folder, name, &text)) {
            found.outcome = Finding::MISSING;
            return found;
        }
        split_link_text(text, &next_folder, &next_name);
        if (is_absolute_path(text)) shown_folder = next_folder;
        else shown_folder += next_folder;
        if (!next_folder.empty()) {
            int opened = open_folder_at(folder, next_folder);
            if (opened < 0) {
                found.outcome = error_number == ERR_NOT_FOUND ? Finding::MISSING : Finding::UNREADABLE;
                return found;
            }
            // The next folder is opened relative to the previous one before this assignment closes
            // the previous handle. The generations folder's own handle is never put here, so it is
            // never closed by it.
            file->own_folder = std::shared_ptr<int>(new int(opened), [](int* handle) {
                close_file(*handle);
                delete handle;
            });
            folder = opened;
            // The owner check on the next link compares with the folder that link stands in, so
            // the look must move along with the handle.
            if (look_at_handle(folder, &folder_look) != 0) {
                found.outcome = Finding::UNREADABLE;
                return found;
            }
        }
        name = next_name;
        file->through_link = true;
    }
    // Set only on success: after any earlier return these still name the starting folder and name,
    // though the look may be a later link's.
    file->folder = folder;
    file->name = name;
    if (file->through_link) file->reached = shown_folder + name;
    return found;
}

SetChoice choose_set(GenerationFolder& held, const FileAtHand& file, const GenerationSet& stem_set,
                     const Discovery& stem) {
    SetChoice choice;
    choice.set = stem_set;
    bool found = stem.outcome == Discovered::NEWEST || stem.outcome == Discovered::NOT_THE_FILES;
    if (!found || stem.newest.handle < 0) return choice;
    choice.stem_owner = owner_of_set(held, file, stem.newest.handle);
    if (choice.stem_owner.kind != SetOwner::ANOTHER_FILE) return choice;
    // Only a stem set recorded as another file's gets here. If no whole-name set is possible, the
    // choice keeps the stem set and the flag tells the caller so.
    bool possible = false;
    GenerationSet whole = whole_name_set_of(file.specification.c_str(), &possible);
    if (possible) choice.set = whole;
    else choice.whole_name_impossible = true;
    return choice;
}

Opened open_file(const GenerationFolder& held, const FileAtHand& file) {
    const FolderState& folder = held.state();
    bool looked = file.look.number != 0;
    Opened opened = open_at(file.folder, file.name, Opening::FILE, looked ? &file.look : nullptr);
    if (opened.handle < 0) return opened;
    // The answer already found for the generations folder is reused for a file on the same device;
    // a link may have led to another one, which is asked afresh.
    opened.look.size_real = opened.look.device == folder.look.device ? folder.sizes_real : sizes_are_real(opened.handle);
    return opened;
}
