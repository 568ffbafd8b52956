// Facts recorded on a file beside its bytes: extended attributes of the
// user namespace on Linux. The store records on each generation whose it
// is and the limit it was kept with, and on the one that kept a file's
// content before a restore, what the restore put in its place. Windows
// records none.
#pragma once

#include <string>

// What recording a fact came to.
enum class Recorded {
    DONE,
    NOT_TAKEN,  // the file system takes no such facts (ENOTSUP, EOPNOTSUPP): nothing recorded
    FAILED,     // any other failure (error number set)
};

// Records `value` under `key` on the file open on `handle`.
Recorded record_fact(int handle, const char* key, const std::string& value);

// The fact recorded under `key` on the file open on `handle`: 1 with it in
// `value`; 0 when none is recorded, or none can be; -1 on any other failure
// (error number set).
int recorded_fact(int handle, const char* key, std::string* value);

// Removes the fact recorded under `key` on the file open on `handle`, if
// any: 0, or -1.
int forget_fact(int handle, const char* key);
