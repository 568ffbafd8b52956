// The temporary hidden names of new and moved-aside generations, the same
// on every platform (see is_temporary_name in file_services.h).
#pragma once

#include <string>

// A temporary hidden name beside `name` (".NAME.keepgen-XXXXXX").
std::string temporary_name_for(const std::string& name);
