#ifndef RUNRECORDFORMAT_H
#define RUNRECORDFORMAT_H

#include <csignal>

// The check-up's run record, checkup.json: every name, limit and version of the
// file, shared by the writer (robot_checkup) and its readers (talvorn-history).
//
// Versions:
//   1  format, robot, start, end, settings, run_directory, lines, lines_not_kept,
//      readings (number or null), summary (verdict pass|fail).
//   2  adds software_version, startup (the failed start-up step, or null), signal
//      (the signal that ended the run, or null), verdict aborted; a reading is a
//      number, the string "nan" when the check measured no number, or null when
//      it was not measured.
//      Added since, without a new version (a reader of 2 passes them by, and
//      a record without them comes from an older check-up): signal SIGPIPE
//      (the reader of the output went away), failed_polls on the lines that
//      waited for the operator and in summary (button polls the board did not
//      answer), and board_link_lost (true when any wait had such a poll).
namespace RecordFormat {

constexpr int Version = 2;
constexpr int OldestVersion = 1;
constexpr char FileName[] = "checkup.json";

// Limits of what the writer keeps, and of what a reader takes in.
constexpr int MaxLines = 256;                 // lines kept; later ones are counted in lines_not_kept
constexpr int MessageSize = 128;              // the checks' own message buffers
constexpr long MaxFileBytes = 1024L * 1024L;  // a reader does not read a larger record

// Top-level keys.
constexpr char KeyFormat[] = "format";
constexpr char KeySoftwareVersion[] = "software_version";
constexpr char KeyRobot[] = "robot";
constexpr char KeyStart[] = "start"; // ISO 8601 local time with its UTC offset
constexpr char KeyEnd[] = "end";
constexpr char KeySettings[] = "settings";
constexpr char KeyRunDirectory[] = "run_directory";
constexpr char KeyStartup[] = "startup";
constexpr char KeySignal[] = "signal"; // one of StopSignals' names
constexpr char KeyBoardLinkLost[] = "board_link_lost";
constexpr char KeyLines[] = "lines";
constexpr char KeyLinesNotKept[] = "lines_not_kept";
constexpr char KeyReadings[] = "readings";
constexpr char KeySummary[] = "summary";

// settings: the five configured settings, under their configuration names.
constexpr char KeyRobotId[] = "Robot_ID";
constexpr char KeyFirmwareDevice[] = "Firmware_device";
constexpr char KeyLidarDevice[] = "Lidar_device";
constexpr char KeyDataDirectory[] = "Data_directory";
constexpr char KeyKinectConfigFile[] = "Kinect_config_file";

// startup: the failed start-up step.
constexpr char KeyStep[] = "step"; // the error line shown, e.g. "Error while connecting to the Lidar"
constexpr char KeyCode[] = "code"; // Talvorn::Init's result, -2 to -4: without the configuration there is no record

// lines[]: one per report line.
constexpr char KeyMessage[] = "message";
constexpr char KeyStatus[] = "status";
constexpr char KeyAcknowledged[] = "acknowledged";
constexpr char KeyWait[] = "wait_ms"; // only on acknowledged lines
constexpr char KeyFailedPolls[] = "failed_polls"; // only on lines that waited for the operator
constexpr char StatusOk[] = "ok";
constexpr char StatusError[] = "error";

// The signals that end a run early, under the names the record gives them:
// Ctrl-C, a kill, a dropped session, a reader of the output that went away.
struct StopSignal
{
    int Number;
    const char* Name;
};
constexpr StopSignal StopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGPIPE, "SIGPIPE"}};

// readings.
constexpr char KeyBatteryElectronics[] = "battery_electronics_V";
constexpr char KeyBatteryPower[] = "battery_power_V";
constexpr char KeyRoll[] = "roll_rad";
constexpr char KeyPitch[] = "pitch_rad";
constexpr char NotANumber[] = "nan";

// summary.
constexpr char KeySummaryLines[] = "lines";
constexpr char KeySummaryOk[] = "ok";
constexpr char KeySummaryErrors[] = "errors";
constexpr char KeySummaryAcknowledged[] = "acknowledged";
constexpr char KeyVerdict[] = "verdict";
constexpr char VerdictPass[] = "pass";
constexpr char VerdictFail[] = "fail";
constexpr char VerdictAborted[] = "aborted";

} // namespace RecordFormat

#endif
