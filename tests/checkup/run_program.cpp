#include "run_program.h"

#include "ProgramRunner.h"

ProgramRun RunProgram(const std::string& Program, const std::vector<std::string>& Arguments,
                      const std::string& WorkingDirectory, int TimeOut_s)
{
    TestHarness::ProgramSpec Spec;
    Spec.Argv = {Program};
    Spec.Argv.insert(Spec.Argv.end(), Arguments.begin(), Arguments.end());
    Spec.WorkingDirectory = WorkingDirectory;
    Spec.Errors = TestHarness::Stream::Inherit;
    Spec.TimeOut_ms = TimeOut_s * 1000;
    const TestHarness::ProgramResult Result = TestHarness::RunProgram(Spec);
    ProgramRun Run;
    Run.Output = Result.Output;
    Run.ExitStatus = Result.ExitStatus;
    Run.TimedOut = Result.TimedOut;
    return Run;
}
