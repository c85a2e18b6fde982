// A poll allocates nothing on the heap, status lines included: the C
// allocator is wrapped and every call counted.
#include "daemon_fixture.h"

#include "alloc_count.h"

namespace {

using poll_alloc_test = daemon_fixture;

TEST_F(poll_alloc_test, PollsAllocateNothing)
{
    log_open(log.c_str());
    logf_("start"); // the start line settles the time zone before the first poll
    write_file(target, std::string(300, ' ') + "42\n");
    daemon_counts c {};
    const unsigned long before = allocation_count();
    for (int i = 0; i < 100; ++i) {
        regs.set(REG84_OFFSET, 0);
        daemon_poll(&w, target.c_str(), &c, 10);
    }
    EXPECT_EQ(allocation_count() - before, 0U);
    EXPECT_EQ(c.total_overwrites, 100U);
    EXPECT_EQ(log_messages(log).size(), 11U) << "ten status lines were written";
}

} // namespace
