#include <csignal>
#include <cstdio>

#include "CheckUp.h"
#include "RunRecord.h"
#include "RunRecordFormat.h"
#include "talvorn.h"

namespace {

const char ConfigFilePath[] = "../config/talvorn.conf";
const int NotStarted = 1; // exit status when another program holds the devices
const char ClearScreen[] = "\033[H\033[2J";
const char Banner[] = "\t\t\033[1;34m:::::::::          Talvorn          :::::::::  \033[0m \n";

using RecordFormat::StopSignals;

volatile sig_atomic_t StopFlag = 0; // the first stop signal received

void NoteStopSignal(int Number)
{
    if (StopFlag == 0)
        StopFlag = Number;
}

// SIGPIPE is caught like the others: a reader of the output that went away
// makes the next write fail with EPIPE, instead of ending the program in the
// middle of a motion, and the run stops as on Ctrl-C. The waits notice the flag
// through their own short slices (poll and nanosleep are never restarted).
void CatchStopSignals()
{
    struct sigaction Action = {};
    Action.sa_handler = NoteStopSignal;
    Action.sa_flags = SA_RESTART; // console writes are not cut short
    sigemptyset(&Action.sa_mask);
    for (const RecordFormat::StopSignal& S : StopSignals)
        sigaction(S.Number, &Action, nullptr);
}

// Ends the program by the signal as if it had not been caught, so that its
// caller sees the usual status.
void EndBy(int Number)
{
    fflush(nullptr);
    signal(Number, SIG_DFL);
    sigset_t Unblocked;
    sigemptyset(&Unblocked);
    sigaddset(&Unblocked, Number);
    sigprocmask(SIG_UNBLOCK, &Unblocked, nullptr);
    raise(Number);
}

const char* StartUpFailureText(char Result)
{
    switch (Result) {
    case -1: return "Error while loading config file";
    case -2: return "Error while connecting to the FirmWare";
    case -3: return "Error while connecting to the Lidar";
    case -4: return "Error while connecting to the Kinect";
    default: return "Unknow error";
    }
}

} // namespace

int main()
{
    CatchStopSignals();
    {
        puts(ClearScreen);
        puts(Banner);

        Talvorn Robot;
        CheckUp CheckUpObject;
        CheckUp* Verif = &CheckUpObject;
        RunRecord Record;
        Record.Start();
        Record.Set_StopFlag(&StopFlag); // the signal is taken as the record is written
        Verif->Set_Record(&Record);
        Verif->Set_StopFlag(&StopFlag);
        Robot.Set_StopFlag(&StopFlag);

        const char Result = Robot.Init(ConfigFilePath);
        if (Result == Talvorn::DevicesHeld) {
            // Not a check-up of the robot: no report line, no record.
            char Holder[DeviceLock::PathSize + 128];
            Robot.Devices.Describe(Holder, sizeof Holder);
            fflush(stdout);
            fprintf(stderr, "Check-up not started: %s\n", Holder);
            return NotStarted;
        }
        if (Result != -1)
            Record.Take_Settings(&Robot);
        if (Verif->Stopped()) {
            // No outcome line after a stop.
        } else if (Result == 1) {
            Verif->DisplaySuccessMessage("Hardware intialization");
            Verif->Robot_CheckUp(&Robot);
        } else {
            const char* Step = StartUpFailureText(Result);
            Verif->DisplayErrorMessage(Step);
            Record.Set_StartupFailure(Step, Result);
        }
        Record.Write(); // a failure is told on standard error
    } // the devices close here
    // Taken only now: a signal while the record was written or the devices closed still ends the run.
    const int EndingSignal = StopFlag;
    if (EndingSignal != 0)
        EndBy(EndingSignal);
    return 0;
}
