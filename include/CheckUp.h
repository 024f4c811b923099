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
// stop flag it was given is set, the acknowledgement wait and the motion loops
// return, no further line is shown and the sequence ends.
class CheckUp
{
public:
    CheckUp();
    ~CheckUp();

    void Set_Record(RunRecord* Record);
    void Set_StopFlag(const volatile sig_atomic_t* Flag);
    bool Stopped() const { return StopFlag != nullptr && *StopFlag != 0; }

    void Robot_CheckUp(Talvorn* Robot);
    void DisplaySuccessMessage(const char* Message);
    void DisplayErrorMessage(const char* Message);
    void DisplayErrorMessageAndValid(Talvorn* Robot, const char* Message);
    void Note_Reading(RunRecord::Reading Which, double Value);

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
};

#endif
