#include "platform/Allocator.h"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexa {

// A folder run allocates and frees buffers of a whole file's size once per
// design (the file read, the saved stream, the container). glibc gives
// blocks of that size their own mappings and hands freed memory at the top
// of the heap back to the system, so every design paid again for faulting in
// and zeroing fresh pages: about a sixth of a run's time on a large
// template. Keeping such blocks in the heap, and the heap's free top up to
// a bound, lets the next design reuse the same pages; the peak is what a
// single design needs either way.
void tuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc accepts
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace vexa
