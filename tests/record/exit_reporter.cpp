// Stands in for robot_checkup in a copy of the simulated robot's launcher: runs
// the real program as its own child, so that the test can signal that very
// process and learn how it ended, which the launcher's chain would hide.
// Beside bin/, in the workspace: checkup.pid once it runs, checkup.status when
// it has ended ("signal N" or "exit N").
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool WriteWhole(const std::string& Path, const std::string& Text)
{
    const std::string Temporary = Path + ".part";
    FILE* File = fopen(Temporary.c_str(), "w");
    if (File == nullptr)
        return false;
    const bool Written = fputs(Text.c_str(), File) >= 0;
    return fclose(File) == 0 && Written && rename(Temporary.c_str(), Path.c_str()) == 0;
}

} // namespace

int main()
{
    fflush(stdout);
    const pid_t Child = fork();
    if (Child < 0)
        return 125;
    if (Child == 0) {
        execl(ROBOT_CHECKUP_EXE, "robot_checkup", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (!WriteWhole("../checkup.pid", std::to_string(Child) + "\n"))
        return 125;
    int Status = 0;
    while (waitpid(Child, &Status, 0) < 0) {
    }
    const std::string Ending = WIFSIGNALED(Status) ? "signal " + std::to_string(WTERMSIG(Status))
                                                   : "exit " + std::to_string(WEXITSTATUS(Status));
    WriteWhole("../checkup.status", Ending + "\n");
    return 0;
}
