// ReFS block cloning and the sparse ranges of NTFS are not used on Windows: every copy goes block by block.
#include "platform/extents.h"

int clone_file(int, int) { return 0; }
bool clone_precedes_later_names(int) { return false; }
int copy_in_kernel(int, int, long long, long long*) { return 0; }
bool may_have_holes(const Look&) { return false; }
bool has_allocated_blocks(const Look&) { return true; }
int next_data_range(int, long long, long long*, long long*) { return 2; }
bool share_every_extent(int, int, long long) { return false; }
