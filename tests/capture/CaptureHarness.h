#ifndef CAPTURE_HARNESS_H
#define CAPTURE_HARNESS_H

#include "TestFiles.h"

#include <string>
#include <vector>

// What a finished talvorn-capture left behind.
struct CaptureRun
{
    std::string Output; // standard output (on a terminal: everything the terminal got)
    std::string Errors; // standard error (empty on a terminal)
    int ExitStatus = -1; // exit code, or -1 when it did not exit normally
    bool TimedOut = false;
};

// Runs Argv[0] with its arguments in Directory, standard input from /dev/null,
// in a process group of its own, ended after two minutes (see ProgramRunner.h).
// OnTerminal: standard output and error both on one pseudo-terminal.
CaptureRun RunCommand(const std::vector<std::string>& Argv, const std::string& Directory, bool OnTerminal = false);

std::string ReadFile(const std::string& Path);
bool WriteFile(const std::string& Path, const std::string& Bytes);
bool Exists(const std::string& Path);
std::vector<std::string> DirectoryEntries(const std::string& Path);

// A fresh directory under the temporary directory, removed with its content.
using ScratchDirectory = TestHarness::TempDirectory;

#endif
