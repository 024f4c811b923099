#ifndef TESTS_RUN_PROGRAM_H
#define TESTS_RUN_PROGRAM_H

#include "TestFiles.h"

#include <string>
#include <vector>

// What a finished child process left behind.
struct ProgramRun
{
    std::string Output;  // everything it wrote on standard output
    int ExitStatus = -1; // exit code, or -1 when it did not exit normally
    bool TimedOut = false;
};

// Runs Program with Arguments in WorkingDirectory, standard input from /dev/null,
// standard output captured, standard error inherited, in a process group of its
// own that is ended (SIGTERM, then SIGKILL) after TimeOut_s. See ProgramRunner.h.
ProgramRun RunProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                      const std::string& WorkingDirectory, int TimeOut_s);

// A fresh directory under the system's temporary directory, removed with its content.
using TempDirectory = TestHarness::TempDirectory;

#endif
