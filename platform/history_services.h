// What only keepgen-history asks of the platform: its arguments and
// standard streams, the local time of its listing, and the diff program
// that compares two of the files it opened.
#pragma once

#include <string>
#include <vector>

// Readies the standard streams for keepgen-history (standard output
// carries a generation's bytes as they are) and gives its arguments as
// UTF-8 text, the program's name first: those main received where the
// system splits the command line, else the system's one text split as
// keepgen splits it.
std::vector<std::string> history_arguments(int count, char** arguments);

// A time (seconds since 1970) in local time, as the listing shows it:
// "2026-12-20T09:12:44+0000".
std::string local_time_text(long long seconds);

// Compares the files open on `first` and `second` from their starts with
// a unified diff, labelled `first_label` and `second_label`, written to
// standard output: 0 when they are the same, 1 when they differ, 2 when
// the comparison was in trouble, as diff's statuses go; -1 when no
// comparison could be started, with what to do about it in `trouble`.
int compare_with_diff(int first, const std::string& first_label, int second, const std::string& second_label,
                      std::string* trouble);
