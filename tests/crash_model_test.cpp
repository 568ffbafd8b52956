// The crash model of the fault library on calls chosen by hand: a small
// program (tests/crash_probe.cpp) makes them under the library, crashes at
// a chosen change, and the folder must then hold what a file system that
// lost everything not flushed (but the first K name changes) holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/keepgen_runs.h"

namespace {

using Files = std::map<std::string, std::string>;

// The names and contents in the folder and in its subfolders `folders`.
Files files_in(const ScratchFolder& scratch, const std::vector<std::string>& folders) {
    Files found;
    // The empty place stands for the scratch folder itself, so its files are keyed by bare name
    // ("a") and those of subfolder "d" as "d/a", the same form that the `before` and `after` of a
    // case use.
    std::vector<std::string> places = {""};
    places.insert(places.end(), folders.begin(), folders.end());
    for (const std::string& place : places) {
        std::string prefix = place.empty() ? "" : place + "/";
        for (const std::string& name : list_folder(place.empty() ? scratch.path() : scratch / place)) {
            struct stat status;
            // Subfolders are listed among the names of the scratch folder too; only regular files
            // count, and lstat does not follow a symbolic link to one.
            if (lstat((scratch / (prefix + name)).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
                found[prefix + name] = read_file(scratch / (prefix + name));
            }
        }
    }
    return found;
}

// Stashes the model left beside the folder.
std::vector<std::string> stashes_beside(const ScratchFolder& scratch) {
    // The path is split at its last slash: for "/tmp/x1" the parent is "/tmp" and the prefix
    // looked for is "x1.crash-stash-". Stashes that belong to other scratch folders in the same
    // parent therefore do not match.
    std::string parent = scratch.path().substr(0, scratch.path().rfind('/'));
    std::string own = scratch.path().substr(scratch.path().rfind('/') + 1) + ".crash-stash-";
    std::vector<std::string> found;
    for (const std::string& name : list_folder(parent)) {
        // rfind with position 0 can match only at the start of the name, so this is a prefix test.
        if (name.rfind(own, 0) == 0) found.push_back(name);
    }
    return found;
}

// Options that put the probe in place of the keepgen binary, so the arguments handed to
// run_keepgen are the probe's steps. The steps use relative names, which the probe resolves
// against the folder it runs in.
RunOptions probe_in(const std::string& folder) {
    RunOptions options;
    options.folder = folder;
    options.binary = CRASH_PROBE;
    return options;
}

// The changes (the fault library's class "change") the steps make.
long changes_of(const std::vector<std::string>& steps, const Files& before, const std::vector<std::string>& folders) {
    // The steps run to their end in a scratch folder of their own, laid out as the crashing run's
    // will be, so the count fits that run and leaves nothing behind in its folder.
    ScratchFolder counting;
    for (const std::string& folder : folders) mkdir((counting / folder).c_str(), 0755);
    for (const auto& [name, content] : before) write_file(counting / name, content);
    // Beside the folder, not in it, so that the steps never meet a file the case did not ask for.
    std::string counts = counting.path() + ".counts";
    RunResult counted = run_keepgen(steps, with_fault("call=change;count=" + counts, probe_in(counting.path())));
    // The probe stops with status 2 at the first step that fails; the count would then cover only
    // part of the steps and the crash point worked out from it would be wrong.
    EXPECT_EQ(counted.status, 0) << counted.standard_error;
    return counted_calls(counts)["change"];
}

// Changes are numbered from 1, so 0 is free to stand for a crash as the process ends;
// crash_and_look turns it into a real number.
constexpr long AT_THE_END = 0;

// One row of the table: `keep` is how many of the unflushed name changes, counted from the first,
// survive the crash, and `after` is the whole content expected, so a file too many fails as a
// missing one does.
struct Case {
    const char* what;
    Files before;
    std::vector<std::string> steps;
    long crash;  // before this change, or AT_THE_END
    long keep;
    Files after;
    // Last and with a default, so that rows without subfolders can leave it out. The folders are
    // made in this order with a plain mkdir, so a nested one would need its parent listed before
    // it.
    std::vector<std::string> folders = {};  // made first
};

// Runs the steps, crashing as `entry` says: what is wrong, or "".
std::string crash_and_look(const Case& entry, const std::string& more_settings = "") {
    ScratchFolder scratch;
    for (const std::string& folder : entry.folders) mkdir((scratch / folder).c_str(), 0755);
    for (const auto& [name, content] : entry.before) write_file(scratch / name, content);
    // One more than the steps make: two renames count 2, so the point is 3, which no call reaches,
    // and the crash comes as the process ends. A row with crash 2 stops before the second rename
    // instead.
    long point = entry.crash == AT_THE_END ? changes_of(entry.steps, entry.before, entry.folders) + 1 : entry.crash;
    std::string report = scratch.path() + ".report";
    RunResult crashed = run_keepgen(entry.steps, with_fault("crash=" + std::to_string(point) + ";call=change;keep=" +
                                                                std::to_string(entry.keep) + ";report=" + report +
                                                                more_settings,
                                                            probe_in(scratch.path())));
    // The report is written by the crash, so its absence is itself a hint that none came; the
    // placeholder then shows in the failure text.
    std::string said = file_exists(report) ? read_file(report) : "(no report)";
    unlink(report.c_str());
    std::string broken;
    // The simulated crash ends the process with SIGKILL. A normal exit means the crash point was
    // not reached, and its status tells whether a step failed (2) or all worked (0).
    if (!crashed.signalled) broken += "not crashed (status " + std::to_string(crashed.status) + "); ";
    // Looked for at the start of a line of the report. It fails the row even if the folder happens
    // to look right, since the model then did not do all its undoing.
    if (said.find("\ncannot") != std::string::npos) broken += "the model could not undo everything; ";
    Files found = files_in(scratch, entry.folders);
    // Maps compare names and contents together, so an empty file and a missing one are told apart:
    // {"a", ""} is not {}.
    if (found != entry.after) {
        broken += "found:";
        for (const auto& [name, content] : found) broken += " " + name + "=\"" + content + "\"";
        broken += "; ";
    }
    if (!stashes_beside(scratch).empty()) broken += "the stash was left; ";
    return broken.empty() ? "" : broken + "\n" + said + crashed.standard_error;
}

TEST(CrashModel, UndoesWhatWasNotFlushed) {
    // To follow a row, take the three changes rename a b, link b c, unlink b on a file "1".
    // Keeping 0 leaves a; 1 leaves b; 2 leaves b and c; 3 leaves c. An fsync of the folder takes
    // the name changes before it out of that count, while a file's data needs its own datasync:
    // with only the folder flushed, a new file is there but empty.
    const Case cases[] = {
        {"a new file's name flushed, its data not", {}, {"new", "a", "x", "fsync", "."}, AT_THE_END, 0, {{"a", ""}}},
        {"a new file flushed whole", {}, {"new", "a", "x", "datasync", "a", "fsync", "."}, AT_THE_END, 0, {{"a", "x"}}},
        {"a name not flushed, lost", {}, {"new", "a", "x", "datasync", "a"}, AT_THE_END, 0, {}},
        {"a name not flushed, kept", {}, {"new", "a", "x", "datasync", "a"}, AT_THE_END, 1, {{"a", "x"}}},
        {"a rename that replaced a name: moved back, the file replaced back", {{"a", "1"}, {"b", "2"}},
         {"rename", "a", "b"}, AT_THE_END, 0, {{"a", "1"}, {"b", "2"}}},
        {"an unlink: the file back as it was", {{"a", "1"}}, {"unlink", "a"}, AT_THE_END, 0, {{"a", "1"}}},
        {"none of three changes kept", {{"a", "1"}}, {"rename", "a", "b", "link", "b", "c", "unlink", "b"},
         AT_THE_END, 0, {{"a", "1"}}},
        {"the first of three kept", {{"a", "1"}}, {"rename", "a", "b", "link", "b", "c", "unlink", "b"}, AT_THE_END,
         1, {{"b", "1"}}},
        {"the first two of three kept", {{"a", "1"}}, {"rename", "a", "b", "link", "b", "c", "unlink", "b"},
         AT_THE_END, 2, {{"b", "1"}, {"c", "1"}}},
        {"all three kept", {{"a", "1"}}, {"rename", "a", "b", "link", "b", "c", "unlink", "b"}, AT_THE_END, 3,
         {{"c", "1"}}},
        {"more kept than there were", {{"a", "1"}}, {"rename", "a", "b"}, AT_THE_END, 5, {{"b", "1"}}},
        {"a file rewritten without a flush: its content of before", {{"a", "old"}}, {"rewrite", "a", "new"},
         AT_THE_END, 0, {{"a", "old"}}},
        {"a file rewritten and flushed", {{"a", "old"}}, {"rewrite", "a", "new", "datasync", "a"}, AT_THE_END, 0,
         {{"a", "new"}}},
        {"an open that truncates: the content of before", {{"a", "old"}}, {"truncwrite", "a", "new"}, AT_THE_END, 0,
         {{"a", "old"}}},
        {"an unnamed file linked, the name flushed, the data not", {}, {"unnamed", ".", "x", "a", "fsync", "."},
         AT_THE_END, 0, {{"a", ""}}},
        {"an unnamed file linked and flushed", {}, {"unnamed", ".", "x", "a", "datasync", "a", "fsync", "."},
         AT_THE_END, 0, {{"a", "x"}}},
        {"an unnamed file linked at a folder's handle, lost", {}, {"unnamedat", ".", "x", "a", "datasync", "a"},
         AT_THE_END, 0, {}},
        {"an unnamed file linked at a folder's handle, kept", {}, {"unnamedat", ".", "x", "a", "datasync", "a"},
         AT_THE_END, 1, {{"a", "x"}}},
        {"the *at forms at a folder's handle, none kept", {{"a", "1"}, {"b", "2"}},
         {"renameat", ".", "a", "c", "linkat", ".", "c", "d", "unlinkat", ".", "c"}, AT_THE_END, 0,
         {{"a", "1"}, {"b", "2"}}},
        {"the *at forms at a folder's handle, all kept", {{"a", "1"}, {"b", "2"}},
         {"renameat", ".", "a", "c", "linkat", ".", "c", "d", "unlinkat", ".", "c"}, AT_THE_END, 3,
         {{"b", "2"}, {"d", "1"}}},
        {"the *at forms at a subfolder's handle", {{"d/a", "1"}}, {"renameat", "d", "a", "b", "unlinkat", "d", "b"},
         AT_THE_END, 1, {{"d/b", "1"}}, {"d"}},
        {"a crash before the second rename, none kept", {{"a", "1"}}, {"rename", "a", "b", "rename", "b", "c"}, 2, 0,
         {{"a", "1"}}},
        {"a crash before the second rename, the first kept", {{"a", "1"}}, {"rename", "a", "b", "rename", "b", "c"},
         2, 1, {{"b", "1"}}},
        {"what a folder's flush made lasting stays", {{"a", "1"}}, {"rename", "a", "b", "fsync", ".", "rename", "b", "c"},
         AT_THE_END, 0, {{"b", "1"}}},
        {"an exchange undone", {{"a", "1"}, {"b", "2"}}, {"exchange", "a", "b"}, AT_THE_END, 0,
         {{"a", "1"}, {"b", "2"}}},
        {"a new file renamed: no data wherever its name ends", {},
         {"new", "a", "x", "fsync", ".", "rename", "a", "b", "fsync", "."}, AT_THE_END, 0, {{"b", ""}}},
        {"a rename between folders with one of them flushed: undone", {{"d/a", "1"}},
         {"rename", "d/a", "e/a", "fsync", "d"}, AT_THE_END, 0, {{"d/a", "1"}}, {"d", "e"}},
        {"a rename between folders with both flushed: lasting", {{"d/a", "1"}},
         {"rename", "d/a", "e/a", "fsync", "d", "fsync", "e"}, AT_THE_END, 0, {{"e/a", "1"}}, {"d", "e"}},
        {"a file that a kept rename replaced is gone", {{"a", "1"}, {"b", "2"}}, {"rename", "a", "b"}, AT_THE_END, 1,
         {{"b", "1"}}},
    };
    // EXPECT lets the remaining rows run after a failure; each row has a fresh scratch folder, so
    // none depends on another.
    for (const Case& entry : cases) EXPECT_EQ(crash_and_look(entry), "") << entry.what;
}

// A process that ends without its crash keeps all it did, and its stash
// goes with it.
TEST(CrashModel, AProcessThatEndsWithoutItsCrashLeavesNoStash) {
    ScratchFolder scratch;
    write_file(scratch / "a", "1");
    write_file(scratch / "b", "2");
    // Two changes are made, so a crash as the process ends would be point 3; 99 is never reached.
    // The unlink is there so that the model has a removed file to keep alive, and thus something
    // to clear away.
    RunResult run = run_keepgen({"unlink", "a", "rename", "b", "c"}, with_fault("crash=99;call=change",
                                                                               probe_in(scratch.path())));
    EXPECT_EQ(run.status, 0) << run.standard_error;
    EXPECT_EQ(files_in(scratch, {}), (Files{{"c", "2"}}));
    EXPECT_EQ(stashes_beside(scratch), std::vector<std::string>{});
}

// A clone's data is lost as any unflushed data is, unless the XFS rule is
// asked for (clone_ordered=1): then it lasts with a name change made after
// it, as XFS's log orders them. Run on an XFS image of its own.
TEST(CrashModel, OnXfsACloneLastsWithALaterNameOnlyUnderTheXfsRule) {
    std::string unavailable = xfs_image_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    ScratchFolder scratch;
    // The findings come back as text, since the same string also carries the two reasons for which
    // the image could not be mounted, checked below.
    std::string problems = on_xfs_image(scratch, [&](const std::string& mounted) -> std::string {
        std::string found;
        const std::vector<std::string> steps = {"clone", "source", ".", "copy"};
        // Without the XFS rule the link is the only change that `keep` counts, so even keep=5
        // gives an empty copy. With it the clone takes the first place and the link the second:
        // keep=1 leaves a clone without a name, keep=2 the whole copy.
        const struct {
            long keep;
            const char* settings;
            bool named;
            std::string copy;
        } cases[] = {
            {0, "", false, ""},
            {1, "", true, ""},  // the clone is data, lost; the link is the one change
            {1, ";clone_ordered=1", false, ""},  // the clone kept, its link not
            {2, ";clone_ordered=1", true, "cloned"},
            {5, "", true, ""},
        };
        int number = 0;
        for (const auto& entry : cases) {
            std::string folder = mounted + "/case" + std::to_string(++number);
            // Each case has its own folder in the image, case1 to case5, so that no copy is
            // carried from one to the next.
            mkdir(folder.c_str(), 0755);
            write_file(folder + "/source", "cloned");
            // Puts the source on the disk first, so that what is unflushed at the crash comes from
            // the probe's steps.
            sync();
            std::string counts = folder + ".counts";
            run_keepgen(steps, with_fault("call=change;count=" + counts, probe_in(folder)));
            long changes = counted_calls(counts)["change"];
            // The counting run really made the copy, in the same folder. Left there, it would make
            // the link of the second run fail, and the probe would end with 2 before its crash
            // point.
            unlink((folder + "/copy").c_str());
            sync();
            RunResult crashed = run_keepgen(steps, with_fault("crash=" + std::to_string(changes + 1) + ";call=change;keep=" +
                                                                  std::to_string(entry.keep) + entry.settings,
                                                              probe_in(folder)));
            // Kept apart from the content, because a missing copy and an empty one both give ""
            // below; the first two cases differ in this alone.
            bool named = file_exists(folder + "/copy");
            std::string copy = named ? read_file(folder + "/copy") : "";
            if (!crashed.signalled || named != entry.named || copy != entry.copy) {
                found += "keep=" + std::to_string(entry.keep) + entry.settings + ": " +
                         (named ? "\"" + copy + "\"" : "no copy") + " " + crashed.standard_error + "; ";
            }
        }
        return found;
    });
    // Both constants mean that the image could not be used here, which is no failure of the model;
    // any other text that is not empty is a finding.
    if (problems == NO_MOUNT_NAMESPACE || problems == CANNOT_MOUNT) GTEST_SKIP() << problems;
    EXPECT_EQ(problems, "");
}

}  // namespace
