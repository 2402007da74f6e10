#include "platform/freed_memory.h"

#include <malloc.h>

namespace odb::platform {

// A fixed threshold also turns glibc's dynamic one off: blocks of 1 MiB and
// more are mapped on their own and unmapped when freed.
void give_large_blocks_back_when_freed() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace odb::platform
