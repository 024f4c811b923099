// checkup_cpu_of OUT PROGRAM [ARGS...]: runs PROGRAM and writes to OUT the
// processor time it used (user, system) and the wall time it took, in
// milliseconds, as "user_ms sys_ms wall_ms"; exits as PROGRAM did. Started in
// place of the check-up, it measures the check-up alone, not the models.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

double Milliseconds(const timeval& T)
{
    return T.tv_sec * 1e3 + T.tv_usec / 1e3;
}

// A clock that cannot be read gives no figure at all.
double MonotonicNow_ms()
{
    timespec T;
    if (clock_gettime(CLOCK_MONOTONIC, &T) != 0) {
        std::perror("clock_gettime");
        std::exit(126);
    }
    return T.tv_sec * 1e3 + T.tv_nsec / 1e6;
}

} // namespace

int main(int Argc, char** Argv)
{
    if (Argc < 3) {
        std::fprintf(stderr, "usage: %s OUT PROGRAM [ARGS...]\n", Argv[0]);
        return 2;
    }
    const double Start = MonotonicNow_ms();
    const pid_t Child = fork();
    if (Child < 0)
        return 126;
    if (Child == 0) {
        execvp(Argv[2], Argv + 2);
        std::perror(Argv[2]);
        _exit(127);
    }
    int Status = 0;
    rusage Used = {};
    while (wait4(Child, &Status, 0, &Used) < 0) {
    }
    const double Wall = MonotonicNow_ms() - Start;
    if (FILE* Out = std::fopen(Argv[1], "w")) {
        std::fprintf(Out, "%.1f %.1f %.1f\n", Milliseconds(Used.ru_utime), Milliseconds(Used.ru_stime), Wall);
        std::fclose(Out);
    }
    if (WIFSIGNALED(Status)) {
        std::signal(WTERMSIG(Status), SIG_DFL);
        raise(WTERMSIG(Status));
    }
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 1;
}
