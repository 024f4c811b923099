/*
 * Adapts the general program runner and file helpers of TestHarness to the capture tests, with one
 * fixed time limit for every run, and adds two directory queries.
 */
#include "CaptureHarness.h"

#include "ProgramRunner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

const int RunTimeOut_ms = 120000;

} // namespace

CaptureRun RunCommand(const std::vector<std::string>& Argv, const std::string& Directory, bool OnTerminal)
{
    TestHarness::ProgramLaunch Launch;
    Launch.Argv = Argv;
    Launch.WorkingDirectory = Directory;
    Launch.OnTerminal = OnTerminal;
    Launch.TimeOut_ms = RunTimeOut_ms;
    const TestHarness::ProgramResult Result = TestHarness::RunProgram(Launch);
    CaptureRun Run;
    Run.Output = Result.Output;
    Run.Errors = Result.Errors;
    Run.ExitStatus = Result.ExitStatus;
    Run.TimedOut = Result.TimedOut;
    return Run;
}

std::string ReadFile(const std::string& Path)
{
    return TestHarness::ReadFile(Path);
}

bool WriteFile(const std::string& Path, const std::string& Bytes)
{
    return TestHarness::WriteFile(Path, Bytes);
}

// lstat does not follow links, so a link whose target is missing still counts as existing.
bool Exists(const std::string& Path)
{
    struct stat Info;
    return lstat(Path.c_str(), &Info) == 0;
}

// Sorted, so that tests can compare with a fixed list. A directory that cannot be opened gives the
// same empty list as an empty one.
std::vector<std::string> DirectoryEntries(const std::string& Path)
{
    std::vector<std::string> Names;
    DIR* Dir = opendir(Path.c_str());
    if (Dir == nullptr)
        return Names;
    while (dirent* Entry = readdir(Dir)) {
        const std::string Name = Entry->d_name;
        if (Name != "." && Name != "..")
            Names.push_back(Name);
    }
    closedir(Dir);
    std::sort(Names.begin(), Names.end());
    return Names;
}
