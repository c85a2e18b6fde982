// Drives a running daemon from outside and times it.
//   repair REGS WORD COUNT SECONDS OUT: change reg84 at random moments, each
//       time waiting for the repair; stops after COUNT changes or SECONDS,
//       whichever comes first; writes each repair time in ms to OUT and
//       prints the number of changes.
//   stop ZORVID REGS TARGET COUNT OUT: start the daemon COUNT times, send
//       SIGTERM at a random moment of its run, and write each time from the
//       signal to its exit in ms to OUT.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double now_ms()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void sleep_ms(double ms)
{
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms - static_cast<double>(ts.tv_sec) * 1000) * 1e6);
    nanosleep(&ts, nullptr);
}

volatile std::uint32_t* map_regs(const char* path)
{
    const int fd = open(path, O_RDWR);
    if (fd < 0) {
        perror(path);
        exit(2);
    }
    void* m = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        perror("mmap");
        exit(2);
    }
    return static_cast<volatile std::uint32_t*>(m);
}

// Waits for reg84 to hold word; false after timeout_ms.
bool wait_word(volatile std::uint32_t* regs, std::uint32_t word, double timeout_ms)
{
    const double start = now_ms();
    while (regs[0x84 / 4] != word) {
        if (now_ms() - start > timeout_ms) {
            return false;
        }
        sleep_ms(0.05);
    }
    return true;
}

int repair(char** argv)
{
    volatile std::uint32_t* regs = map_regs(argv[0]);
    const auto word = static_cast<std::uint32_t>(strtoul(argv[1], nullptr, 0));
    const long count = atol(argv[2]);
    const double seconds = atof(argv[3]);
    FILE* out = fopen(argv[4], "w");
    if (out == nullptr || !wait_word(regs, word, 10000)) {
        fprintf(stderr, "daemon not holding 0x%08x\n", word);
        return 1;
    }
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> delay(0, 100);
    const double end = now_ms() + seconds * 1000;
    long changes = 0;
    while (changes < count && now_ms() < end) {
        sleep_ms(delay(rng));
        regs[0x84 / 4] = word ^ 0x00FF00FFU;
        const double t0 = now_ms();
        ++changes;
        if (!wait_word(regs, word, 10000)) {
            fprintf(stderr, "change %ld not repaired\n", changes);
            return 1;
        }
        fprintf(out, "%.3f\n", now_ms() - t0);
    }
    fclose(out);
    printf("%ld\n", changes);
    return 0;
}

int stop(char** argv)
{
    const char* zorvid = argv[0];
    volatile std::uint32_t* regs = map_regs(argv[1]);
    const char* target = argv[2];
    const long count = atol(argv[3]);
    FILE* out = fopen(argv[4], "w");
    FILE* t = fopen(target, "w");
    if (out == nullptr || t == nullptr) {
        return 1;
    }
    fputs("42\n", t);
    fclose(t);
    std::mt19937 rng(54321);
    std::uniform_real_distribution<double> delay(0, 200);
    for (long i = 0; i < count; ++i) {
        regs[0x84 / 4] = 0;
        const pid_t pid = fork();
        if (pid == 0) {
            execl(zorvid, zorvid, "d", target, "/dev/null/no-log", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (!wait_word(regs, (42U << 16) | 58U, 10000)) {
            kill(pid, SIGKILL);
            fprintf(stderr, "daemon did not start\n");
            return 1;
        }
        sleep_ms(delay(rng));
        kill(pid, SIGTERM);
        const double t0 = now_ms();
        int st = 0;
        waitpid(pid, &st, 0);
        fprintf(out, "%.3f\n", now_ms() - t0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "daemon ended with status %d\n", st);
            return 1;
        }
    }
    fclose(out);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && strcmp(argv[1], "repair") == 0) {
        return repair(argv + 2);
    }
    if (argc == 7 && strcmp(argv[1], "stop") == 0) {
        return stop(argv + 2);
    }
    fprintf(stderr, "usage: %s repair REGS WORD COUNT SECONDS OUT | stop ZORVID REGS TARGET COUNT OUT\n",
            argv[0]);
    return 2;
}
