/*
 * Each wrapper adds to one shared atomic counter and then forwards to glibc's own __libc_ entry
 * point, as calling the plain name would re-enter the wrapper.
 */
#include "alloc_count.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

static std::atomic<unsigned long> g_allocations {0};

unsigned long allocation_count()
{
    return g_allocations.load();
}

extern "C" void* malloc(size_t n)
{
    ++g_allocations;
    return __libc_malloc(n);
}

extern "C" void* calloc(size_t a, size_t b)
{
    ++g_allocations;
    return __libc_calloc(a, b);
}

extern "C" void* realloc(void* p, size_t n)
{
    ++g_allocations;
    return __libc_realloc(p, n);
}
