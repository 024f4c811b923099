#ifndef CHECKUP_H
#define CHECKUP_H

#include <cstddef>
#include <ctime>

class Talvorn;

// The check sequence and its console report lines.
class CheckUp
{
public:
    CheckUp();
    ~CheckUp();

    void Robot_CheckUp(Talvorn* Robot);
    void DisplaySuccessMessage(const char* Message);
    void DisplayErrorMessage(const char* Message);
    void DisplayErrorMessageAndValid(Talvorn* Robot, const char* Message);

    // The run directory's path, Root/Talvorn<id>_<d>-<m>-<yyyy>_<h>-<m>-<s>, also used by the
    // programs that store runs beside the check-up's. Returns snprintf's count: >= Size when cut.
    static int FormatRunDirectory(char* Path, size_t Size, const char* Root, int Robot_ID, const struct tm* Time);

private:
    friend struct CheckUpInspector; // tests run single checks

    void Check_Batteries(Talvorn* Robot);
    void Check_PushButton(Talvorn* Robot);
    void Check_Inclinometer(Talvorn* Robot);
    void Check_Servomotor(Talvorn* Robot);
    void Check_Tracks(Talvorn* Robot);
    void Check_UltraSonic(Talvorn* Robot);
    void Check_DiskFreeSpace(Talvorn* Robot);
    void Check_DataDirectory(Talvorn* Robot);
    void Check_Kinect(Talvorn* Robot);
};

#endif
