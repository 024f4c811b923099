#include <cstdio>

#include "CheckUp.h"
#include "RunRecord.h"
#include "talvorn.h"

namespace {

const char ConfigFilePath[] = "../config/talvorn.conf";
const char ClearScreen[] = "\033[H\033[2J";
const char Banner[] = "\t\t\033[1;34m:::::::::          Talvorn          :::::::::  \033[0m \n";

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
    puts(ClearScreen);
    puts(Banner);

    Talvorn Robot;
    CheckUp CheckUpObject;
    CheckUp* Verif = &CheckUpObject;
    RunRecord Record;
    Record.Start();

    const char Result = Robot.Init(ConfigFilePath);
    if (Result == 1) {
        Record.Take_Settings(&Robot);
        Verif->DisplaySuccessMessage("Hardware intialization");
        Verif->Robot_CheckUp(&Robot);
        Record.Write(); // only once the run directory exists; a failure is told on standard error
    } else {
        Verif->DisplayErrorMessage(StartUpFailureText(Result));
    }
    return 0;
}
