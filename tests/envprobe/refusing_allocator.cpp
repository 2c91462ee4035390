// Preloaded (LD_PRELOAD) into a program under test to make it run out of
// memory on demand: malloc refuses every request of REFUSED_ALLOCATION_BYTES
// or more, as it would when memory has run out, and grants the smaller ones
// that starting the program needs. operator new allocates through malloc.
#include <cerrno>
#include <cstddef>

// The C library's own allocator, which this one hands the granted requests to.
extern "C" void* __libc_malloc(size_t size);

extern "C" void* malloc(size_t size) {
  if (size >= REFUSED_ALLOCATION_BYTES) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
