#ifndef CHECKUP_H
#define CHECKUP_H

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <ctime>

#include "RunRecord.h"

class Talvorn;

// The check sequence and its console report lines.
// Its lines and readings go to the run record it was given, if any. Once the
// stop flag it was given is set, the acknowledgement wait, the pauses and the
// motion loops return, no further line is shown and the sequence ends.
class CheckUp
{
public:
    CheckUp();
    ~CheckUp();

    void Set_Record(RunRecord* Record);
    void Set_StopFlag(const volatile sig_atomic_t* Flag);
    bool Stopped() const { return StopFlag != nullptr && *StopFlag != 0; }

    // The one wait of the check-up: blocks for Duration_us on the monotonic
    // clock, or until the stop flag is set. False once stopped.
    bool Pause_us(unsigned long Duration_us);

    void Robot_CheckUp(Talvorn* Robot);
    void DisplaySuccessMessage(const char* Message);
    void DisplayErrorMessage(const char* Message);
    void DisplayErrorMessageAndValid(Talvorn* Robot, const char* Message);
    void Note_Reading(RunRecord::Reading Which, double Value);

    // The tracks while a check drives them: every velocity goes through it. The
    // tracks are stopped on every way out of its scope and before each wait for
    // the operator, and set again to the velocity of the check once the operator
    // has acknowledged.
    class MotionGuard
    {
    public:
        MotionGuard(CheckUp& Check, Talvorn* Robot);
        ~MotionGuard();
        MotionGuard(const MotionGuard&) = delete;
        MotionGuard& operator=(const MotionGuard&) = delete;

        // The board's result of the velocity command.
        char Set_Velocity(short Left, short Right);
        void Halt();
        void Resume();

    private:
        CheckUp& Check;
        Talvorn* Robot;
        MotionGuard* Outer;
        short Left;
        short Right;
        bool AtRest; // the board accepted velocity 0 for both tracks last
    };

private:
    friend struct CheckUpInspector; // tests run single checks

    void Note_Line(const char* Message, bool Error);
    void WaitForButton(Talvorn* Robot, char Wanted);

    void Check_Batteries(Talvorn* Robot);
    void Check_PushButton(Talvorn* Robot);
    void Check_Inclinometer(Talvorn* Robot);
    void Check_Servomotor(Talvorn* Robot);
    void Check_Tracks(Talvorn* Robot);
    void Check_UltraSonic(Talvorn* Robot);
    void Check_DiskFreeSpace(Talvorn* Robot);
    void Check_DataDirectory(Talvorn* Robot);
    void Check_Kinect(Talvorn* Robot);

    RunRecord* Record;
    const volatile sig_atomic_t* StopFlag;
    MotionGuard* Motion; // the tracks' guard while a check drives them
};

#endif
