#include <csignal>
#include <cstdio>

#include "CheckUp.h"
#include "RunRecord.h"
#include "talvorn.h"

namespace {

const char ConfigFilePath[] = "../config/talvorn.conf";
const int NotStarted = 1; // exit status when another program holds the devices
const char ClearScreen[] = "\033[H\033[2J";
const char Banner[] = "\t\t\033[1;34m:::::::::          Talvorn          :::::::::  \033[0m \n";

// The signals that end a run early: Ctrl-C, a kill, a dropped session.
struct StopSignal
{
    int Number;
    const char* Name;
};
const StopSignal StopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

volatile sig_atomic_t StopFlag = 0; // the first stop signal received

void NoteStopSignal(int Number)
{
    if (StopFlag == 0)
        StopFlag = Number;
}

void CatchStopSignals()
{
    struct sigaction Action = {};
    Action.sa_handler = NoteStopSignal;
    Action.sa_flags = SA_RESTART; // only the pauses and the loops are to notice
    sigemptyset(&Action.sa_mask);
    for (const StopSignal& S : StopSignals)
        sigaction(S.Number, &Action, nullptr);
}

const char* StopSignalName(int Number)
{
    for (const StopSignal& S : StopSignals)
        if (S.Number == Number)
            return S.Name;
    return nullptr;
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
    int EndingSignal = 0;
    {
        puts(ClearScreen);
        puts(Banner);

        Talvorn Robot;
        CheckUp CheckUpObject;
        CheckUp* Verif = &CheckUpObject;
        RunRecord Record;
        Record.Start();
        Verif->Set_Record(&Record);
        Verif->Set_StopFlag(&StopFlag);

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
        if (Result == 1) {
            Verif->DisplaySuccessMessage("Hardware intialization");
            Verif->Robot_CheckUp(&Robot);
        } else {
            const char* Step = StartUpFailureText(Result);
            Verif->DisplayErrorMessage(Step);
            Record.Set_StartupFailure(Step, Result);
        }
        EndingSignal = StopFlag;
        if (EndingSignal != 0)
            Record.Set_Signal(StopSignalName(EndingSignal));
        Record.Write(); // a failure is told on standard error
    } // the devices close here
    if (EndingSignal != 0)
        EndBy(EndingSignal);
    return 0;
}
