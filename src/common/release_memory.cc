#include "common/release_memory.h"

#include <cstdlib>  // defines __GLIBC__ on the C library that has the calls below

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quillmere {

void keep_freed_memory_returnable() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quillmere
