// A poll allocates nothing on the heap, status lines included: the C
// allocator is wrapped and every call counted.
#include "daemon_fixture.h"

#include <atomic>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

static std::atomic<unsigned long> g_allocations {0};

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

namespace {

using poll_alloc_test = daemon_fixture;

TEST_F(poll_alloc_test, PollsAllocateNothing)
{
    log_open(log.c_str());
    logf_("start"); // the start line settles the time zone before the first poll
    write_file(target, std::string(300, ' ') + "42\n");
    daemon_counts c {};
    const unsigned long before = g_allocations.load();
    for (int i = 0; i < 100; ++i) {
        regs.set(REG84_OFFSET, 0);
        daemon_poll(&w, target.c_str(), &c, 10);
    }
    EXPECT_EQ(g_allocations.load() - before, 0U);
    EXPECT_EQ(c.total_overwrites, 100U);
    EXPECT_EQ(log_messages(log).size(), 11U) << "ten status lines were written";
}

} // namespace
