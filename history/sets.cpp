/*
 * Works out which backup set belongs to a named file and whose copies that set holds, since files
 * of one folder can share a stem. open_subject comes first: it fills the Subject with the folder,
 * the found file and the chosen set, which the other functions read. Whose copies they are is
 * judged from the files in the folder and from the names recorded in the generations, and
 * other_histories joins both. Generations opened here are closed here, while a handle passed in
 * stays open for its caller.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "generations/folder.h"
#include "generations/generations.h"
#include "generations/listing.h"
#include "history/history.h"
#include "platform/console.h"
#include "platform/file_services.h"
#include "platform/paths.h"

namespace {

// The regular files of the folder with the file's stem, the file itself left out.
std::vector<std::string> files_of_the_stem(Subject& subject) {
    SetListing listing;
    std::vector<std::string> files;
    // A listing that fails counts as no other files.
    if (list_generation_set(subject.folder, subject.file, subject.set, &listing) != 0) return files;
    // The folder part is put in front so that these names can be compared with those of
    // recorded_histories.
    for (const std::string& other : listing.sharing) files.push_back(subject.set.folder_part + other);
    return files;
}

}  // namespace

bool open_subject(const std::string& name, Subject* subject) {
    if (open_generation_folder(subject->folder, name.c_str()) != 0) {
        complain(shown_name(name) + " " + reason_for(error_number));
        return false;
    }
    subject->found = find_file(subject->folder, name.c_str(), false, &subject->file);
    // The file's set: its stem's, or its whole name's where the stem's newest
    // generation records another file.
    GenerationSet stem = stem_set_of(name.c_str());
    Discovery discovery = discover_generations(subject->folder, subject->file, stem);
    subject->set = choose_set(subject->folder, subject->file, stem, discovery).set;
    // The discovery may hold the newest generation open. It is closed after choose_set has used it
    // and before the return for a refused link, so that neither result leaves it open.
    if (discovery.newest.handle >= 0) close_file(discovery.newest.handle);
    // Of find_file's outcomes only a refused link fails here; the others stay in subject->found
    // for the caller to judge.
    if (subject->found.outcome == Finding::LINK_REFUSED) {
        complain(shown_name(subject->found.link_name) + " is a symbolic link of " +
                 owner_shown(subject->found.link.owner) + " in a folder of " +
                 owner_shown(subject->found.folder_owner) + ": not followed");
        return false;
    }
    return true;
}

// Sets the text only when it returns true.
bool names_a_generation(Subject& subject, std::string* told) {
    int number = generation_number_of(subject.file.own_name, subject.set.name, subject.folder.state().exact_names);
    if (number == 0) return false;
    std::string owner;
    // A generation that cannot be opened is treated like one that records no name: the answer then
    // comes from the files of the stem.
    Opened generation = open_at(subject.folder.state().handle, subject.file.own_name, Opening::GENERATION);
    if (generation.handle >= 0) {
        owner = recorded_owner_name(generation.handle);
        close_file(generation.handle);
    }
    std::string stem = subject.set.folder_part + subject.set.name;
    std::string whose;
    if (!owner.empty()) {
        whose = shown_name(subject.set.folder_part + owner);
    } else {
        std::vector<std::string> files = files_of_the_stem(subject);
        // One file of the stem is named as the owner; with none the set is named by its stem, and
        // with two or more the files sharing it are added.
        whose = files.size() == 1 ? shown_name(files[0])
                : files.empty()   ? "the set of " + shown_name(stem)
                                  : "the set of " + shown_name(stem) + ", shared by " + sharing_told(files);
    }
    *told = shown_name(subject.file.specification) + " is generation " + std::to_string(number) + " of " + whose;
    return true;
}

// Takes an open handle as its last value and the number just for the text. An empty result means
// that the set's owner was not found to be another file.
std::string not_the_files(Subject& subject, int number, int generation) {
    SetOwner owner = owner_of_set(subject.folder, subject.file, generation);
    if (owner.kind != SetOwner::ANOTHER_FILE) return "";
    std::string file = shown_name(subject.file.specification);
    return "generation " + std::to_string(number) + " of " + file + "'s set is a copy of " + shown_name(owner.name) +
           ", another file: it is not " + file + "'s to show or restore";
}

std::vector<std::string> sharing_without_owner(Subject& subject, int generation) {
    // A recorded name settles whose copy it is, so sharing matters only without one.
    if (!recorded_owner_name(generation).empty()) return {};
    return other_histories(subject);
}

std::vector<std::string> other_histories(Subject& subject) {
    std::vector<std::string> others = files_of_the_stem(subject);
    for (const std::string& name : recorded_histories(subject)) {
        // A file can be both in the folder and recorded in a generation; it is listed once, at its
        // place among the folder's files.
        if (std::find(others.begin(), others.end(), name) == others.end()) others.push_back(name);
    }
    return others;
}

std::vector<std::string> recorded_histories(Subject& subject) {
    // The files that the set's other generations record, where one is
    // another's or they name more than one: the set holds more than one
    // history.
    std::vector<std::string> recorded;
    bool another = false;
    const FolderState& folder = subject.folder.state();
    for (int number = latest_in_reading(folder, subject.set); number >= 1; --number) {
        Opened opened = open_at(folder.handle, subject.set.generation(number), Opening::GENERATION);
        // A number without a readable generation is skipped, so gaps do not end the walk.
        if (opened.handle < 0) continue;
        std::string name = recorded_owner_name(opened.handle);
        if (!name.empty() && std::find(recorded.begin(), recorded.end(), name) == recorded.end()) {
            recorded.push_back(name);
            // Asked once for each distinct name, while the handle is still open; once true it
            // stays true.
            another = another || owner_of_set(subject.folder, subject.file, opened.handle).kind == SetOwner::ANOTHER_FILE;
        }
        close_file(opened.handle);
    }
    std::vector<std::string> others;
    // A single recorded name that is not another file's means one history, so nothing is returned.
    if (!another && recorded.size() <= 1) return others;
    for (const std::string& name : recorded) {
        bool exactly = subject.folder.state().exact_names;
        // Leaves out the file itself, by the folder's rule for comparing names: with "a.txt" and
        // "b.txt" recorded and "a.txt" the subject, only "b.txt" is returned.
        if (name_as_compared(name, exactly) != name_as_compared(subject.file.own_name, exactly)) {
            others.push_back(subject.set.folder_part + name);
        }
    }
    return others;
}

std::string sharing_told(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t index = 0; index < names.size(); ++index) {
        // The first name is tested first, so a single one gets no "and"; three give "a, b and c".
        text += (index == 0 ? "" : index + 1 == names.size() ? " and " : ", ") + shown_name(names[index]);
    }
    return text;
}
