// talvorn-history run through the shared program runner, both output streams kept.
#ifndef TESTS_HISTORY_PROGRAM_H
#define TESTS_HISTORY_PROGRAM_H

#include <string>
#include <sys/resource.h>
#include <vector>

struct HistoryRun
{
    std::string Out;
    std::string Err;
    int ExitStatus = -1; // -1 when it did not exit normally
    bool TimedOut = false;
};

struct HistoryOptions
{
    std::string Program;                // empty for the built talvorn-history
    std::string WorkingDirectory = "/";
    rlim_t OpenFiles = 0;               // RLIMIT_NOFILE for the child, 0 to leave it
    bool AsNobody = false;              // run as the unprivileged user (the caller is root)
    std::vector<std::string> Environment = {"TZ=UTC"}; // NAME=VALUE, added to the test's own
};

// Through the shared program runner: on a time-out its whole group ends, TERM, then KILL.
HistoryRun RunTalvornHistory(const std::vector<std::string>& Arguments, const HistoryOptions& Options = HistoryOptions());

// The unprivileged user's ids, for files it must or must not read.
bool NobodyIds(uid_t* User, gid_t* Group);

#endif
