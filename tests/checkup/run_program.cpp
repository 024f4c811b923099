/*
 * Translates a plain call into the harness's ProgramLaunch and copies the parts of its result that
 * these tests compare into a ProgramRun.
 */
#include "run_program.h"

#include "ProgramRunner.h"

ProgramRun RunProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                      const std::string& WorkingDirectory, int TimeOut_s)
{
    TestHarness::ProgramLaunch Launch;
    // The program's own path is the first element, so the arguments must be appended after it.
    Launch.Argv = {Program};
    Launch.Argv.insert(Launch.Argv.end(), Arguments.begin(), Arguments.end());
    Launch.WorkingDirectory = WorkingDirectory;
    Launch.Errors = TestHarness::Stream::Inherit;
    Launch.TimeOut_ms = TimeOut_s * 1000;
    const TestHarness::ProgramResult Result = TestHarness::RunProgram(Launch);
    ProgramRun Run;
    Run.Output = Result.Output;
    Run.ExitStatus = Result.ExitStatus;
    Run.TimedOut = Result.TimedOut;
    return Run;
}
