// Counts calls of the C allocator: linking alloc_count.cpp wraps malloc,
// calloc and realloc for the whole program (dynamically linked glibc only).
#pragma once

unsigned long allocation_count();
