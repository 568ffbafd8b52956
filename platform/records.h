// Facts recorded on a file beside its bytes: extended attributes of the
// user namespace on Linux. The store records on each generation whose it
// is and the limit it was kept with. Windows records none.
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

// The fact recorded under `key` on what stands at `name` (a link itself,
// not followed): 1 with it in `value`; 0 when none is recorded, or none can
// be; -1 on any other failure (error number set).
int recorded_fact(const char* name, const char* key, std::string* value);
