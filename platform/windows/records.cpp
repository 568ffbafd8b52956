// Windows records nothing beside a file's bytes: every set here is treated as a set without records is on Linux.
#include "platform/records.h"

#include <string>

Recorded record_fact(int, const char*, const std::string&) { return Recorded::NOT_TAKEN; }

int recorded_fact(int, const char*, std::string*) { return 0; }

int forget_fact(int, const char*) { return 0; }
