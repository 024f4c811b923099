#ifndef TESTS_RUN_PROGRAM_H
#define TESTS_RUN_PROGRAM_H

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
// standard output captured, standard error inherited. Killed after TimeOut_s.
ProgramRun RunProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                      const std::string& WorkingDirectory, int TimeOut_s);

// A fresh directory under the system's temporary directory, removed with its content.
class TempDirectory
{
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& Path() const { return Root; }
    void WriteFile(const std::string& RelativePath, const std::string& Content) const;
    void MakeDirectory(const std::string& RelativePath) const;

private:
    std::string Root;
};

#endif
