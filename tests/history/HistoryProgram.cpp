/*
 * Turns a list of arguments and HistoryOptions into a launch for the shared program runner and
 * copies its result into a HistoryRun. NobodyIds supplies the user and group when the program is
 * to run unprivileged.
 */
#include "HistoryProgram.h"

#include "ProgramRunner.h"

#include <pwd.h>

namespace {

const int TimeOut_ms = 60000;
const int TermGrace_ms = 5000;

} // namespace

bool NobodyIds(uid_t* User, gid_t* Group)
{
    const passwd* Nobody = getpwnam("nobody");
    if (Nobody == nullptr)
        return false;
    *User = Nobody->pw_uid;
    *Group = Nobody->pw_gid;
    return true;
}

HistoryRun RunTalvornHistory(const std::vector<std::string>& Arguments, const HistoryOptions& Options)
{
    HistoryRun Run;
    TestHarness::ProgramLaunch Launch;
    Launch.Argv = {Options.Program.empty() ? TALVORN_HISTORY : Options.Program};
    Launch.Argv.insert(Launch.Argv.end(), Arguments.begin(), Arguments.end());
    Launch.WorkingDirectory = Options.WorkingDirectory;
    for (const std::string& Setting : Options.Environment) {
        // Split at the first equals sign: "A=b=c" sets A to "b=c", and a setting without one
        // becomes a name with an empty value.
        const size_t Equals = Setting.find('=');
        Launch.Environment.push_back({Setting.substr(0, Equals), Equals == std::string::npos ? "" : Setting.substr(Equals + 1)});
    }
    // Without such a user nothing is launched, and the caller gets the default exit status of -1.
    if (Options.AsNobody && !NobodyIds(&Launch.User, &Launch.Group))
        return Run;
    Launch.OpenFiles = Options.OpenFiles;
    Launch.TimeOut_ms = TimeOut_ms;
    Launch.Grace_ms = TermGrace_ms;
    const TestHarness::ProgramResult Result = TestHarness::RunProgram(Launch);
    Run.Out = Result.Output;
    Run.Err = Result.Errors;
    Run.ExitStatus = Result.ExitStatus;
    Run.TimedOut = Result.TimedOut;
    return Run;
}
