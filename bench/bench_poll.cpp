// One poll (target read plus register hold) of the daemon, side by side with
// the plain form a naive implementation would use, on a stand-in register
// file with reg84 already held (the common case: one load, no store).
// Heap allocations per poll are counted by wrapping the C allocator.
#include "alloc_count.h"
#include "daemon.h"
#include "reg_window.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct stand_in {
    std::string dir;
    std::string target;
    reg_window w = REG_WINDOW_CLOSED;

    stand_in()
    {
        char tmpl[] = "/tmp/zorvid-bench.XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string regs = dir + "/regs";
        target = dir + "/duty";
        FILE* r = fopen(regs.c_str(), "w");
        if (r == nullptr || ftruncate(fileno(r), 8192) != 0) {
            abort();
        }
        fclose(r);
        FILE* t = fopen(target.c_str(), "w");
        fputs("42\n", t);
        fclose(t);
        setenv("ZORVID_DEVICE", regs.c_str(), 1);
        if (!reg_window_open(&w)) {
            abort();
        }
        reg_window_write_duty(&w, 42);
    }
    ~stand_in()
    {
        reg_window_close(&w);
        unlink((dir + "/regs").c_str());
        unlink(target.c_str());
        rmdir(dir.c_str());
    }
};

void report_allocations(benchmark::State& state, unsigned long before)
{
    state.counters["allocs_per_poll"] =
        static_cast<double>(allocation_count() - before) / static_cast<double>(state.iterations());
}

void BM_poll_zorvid(benchmark::State& state)
{
    stand_in s;
    daemon_counts c {};
    const unsigned long before = allocation_count();
    for (auto _ : state) {
        daemon_poll(&s.w, s.target.c_str(), &c, REPORT_EVERY_POLLS);
    }
    report_allocations(state, before);
    benchmark::DoNotOptimize(c);
}

// A target of 64 MiB of blanks, or 300 MB of zeros, before its number: the
// scan stops after the first 64 KiB either way, so the poll stays far
// inside its 50 ms period.
void poll_long_target(benchmark::State& state, char filler, int mib)
{
    stand_in s;
    FILE* t = fopen(s.target.c_str(), "w");
    const std::string run(1 << 20, filler);
    for (int i = 0; i < mib; ++i) {
        fwrite(run.data(), 1, run.size(), t);
    }
    fputs("40\n", t);
    fclose(t);
    daemon_counts c {};
    for (auto _ : state) {
        daemon_poll(&s.w, s.target.c_str(), &c, REPORT_EVERY_POLLS);
    }
    benchmark::DoNotOptimize(c);
}

void BM_poll_zorvid_64mib_blanks(benchmark::State& state)
{
    poll_long_target(state, ' ', 64);
}

void BM_poll_zorvid_300mb_zeros(benchmark::State& state)
{
    poll_long_target(state, '0', 286);
}

void BM_poll_stdio(benchmark::State& state)
{
    stand_in s;
    unsigned long overwrites = 0;
    const unsigned long before = allocation_count();
    for (auto _ : state) {
        int value = -1;
        FILE* f = fopen(s.target.c_str(), "r");
        if (f != nullptr) {
            if (fscanf(f, "%d", &value) != 1) {
                value = -1;
            }
            fclose(f);
        }
        if (duty_is_valid(value) && reg_window_hold_duty(&s.w, value)) {
            ++overwrites;
        }
    }
    report_allocations(state, before);
    benchmark::DoNotOptimize(overwrites);
}

} // namespace

BENCHMARK(BM_poll_zorvid)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_poll_stdio)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_poll_zorvid_64mib_blanks)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_poll_zorvid_300mb_zeros)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
