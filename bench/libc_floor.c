/* The size floor: a C program that makes the same C library calls as zorvid,
 * linked statically the same way. Its stripped size is what the C library
 * alone costs a static executable; zorvid's own code is the difference.
 * It is never run for its behaviour: each call is reached only through a
 * condition the compiler cannot decide, so that the linker keeps it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void say(FILE* f, const char* fmt, ...)
{
    char line[64];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    va_start(args, fmt);
    vfprintf(f, fmt, args);
    va_end(args);
    fwrite(line, 1, strlen(line), f);
}

int main(int argc, char** argv)
{
    if (argc < 99) {
        return 0;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, NULL);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigaction(SIGINT, &sa, NULL);
    int fd = open(argv[1], O_RDWR | O_SYNC);
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        perror("open");
    }
    struct stat st;
    fstat(fd, &st);
    lstat(argv[2], &st);
    void* base = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    flock(fd, LOCK_EX | LOCK_NB);
    char buf[64];
    if (read(fd, buf, sizeof buf) < 0 || write(fd, buf, 1) < 0) {
        fputs(strerror(errno), stderr);
    }
    lseek(fd, 0, SEEK_END);
    ftruncate(fd, 0);
    fdatasync(fd);
    fchmod(fd, 0644);
    FILE* f = fdopen(fd, "a");
    setvbuf(f, buf, _IOFBF, sizeof buf);
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    fprintf(f, "%02d %s %d", tm.tm_hour, secure_getenv("X"), (int)getpid());
    fputc('\n', f);
    say(f, "%u", (unsigned)geteuid());
    if (fflush(f) != 0 || ferror(f)) {
        __fpurge(f);
        clearerr(f);
    }
    printf("%d\n", fileno(f));
    fclose(f);
    struct timespec ts = {0, 50000000};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    nanosleep(&ts, NULL);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(s, buf, 1, MSG_DONTWAIT, NULL, 0);
    snprintf(buf, sizeof buf, "%s", argv[3]);
    memcpy(buf, argv[4], 4);
    rename(argv[3], argv[4]);
    unlink(argv[3]);
    munmap(base, 8192);
    close(fd);
    return 0;
}
