/*
 * Builds run records as JSON for tests, from a healthy run to failed and aborted ones. Version1 is
 * the base, Version2 is derived from it, and Failing and AbortedAtStartUp start from Version2. The
 * setters change single fields and return the record itself, so they can be chained. Text writes
 * the record out and puts in the raw texts that Set stored.
 */
#include "HistoryRecords.h"

#include <cmath>

#include "RunRecordFormat.h"

using nlohmann::ordered_json;
using namespace RecordFormat;

namespace {

const int LinesOfAHealthyRun = 20;

// A negative Wait_ms stands for a line nobody acknowledged, which then has no wait field at all; 0
// is an acknowledgement without delay.
ordered_json Line(const std::string& Message, bool Error, long long Wait_ms)
{
    ordered_json L = ordered_json::object();
    // The reader must not care for the order of a line's keys.
    if (Error)
        L[KeyStatus] = StatusError;
    L[KeyMessage] = Message;
    if (!Error)
        L[KeyStatus] = StatusOk;
    L[KeyAcknowledged] = Wait_ms >= 0;
    if (Wait_ms >= 0)
        L[KeyWait] = Wait_ms;
    return L;
}

} // namespace

TestRecord TestRecord::Version1()
{
    TestRecord R;
    ordered_json& J = R.Record;
    J[KeyFormat] = 1;
    J[KeyRobot] = 7;
    J[KeyStart] = "2024-05-01T10:03:07+02:00";
    J[KeyEnd] = "2024-05-01T10:05:00+02:00";
    J[KeySettings] = {{KeyRobotId, 7},
                      {KeyFirmwareDevice, "/dev/ttyS0"},
                      {KeyLidarDevice, "/dev/ttyACM0"},
                      {KeyDataDirectory, "/data"},
                      {KeyKinectConfigFile, "kinect.xml"}};
    J[KeyRunDirectory] = "/data/Talvorn7_1-5-2024_10-3-7";
    J[KeyLines] = ordered_json::array({Line("Batteries [electronics] 22.800000V", false, -1)});
    J[KeyLinesNotKept] = 0;
    J[KeyReadings] = {{KeyBatteryElectronics, 22.8}, {KeyBatteryPower, 23.5}, {KeyRoll, 0.012}, {KeyPitch, -0.008}};
    J[KeySummary] = {{KeySummaryLines, LinesOfAHealthyRun},
                     {KeySummaryOk, LinesOfAHealthyRun},
                     {KeySummaryErrors, 0},
                     {KeySummaryAcknowledged, 0},
                     {KeyVerdict, VerdictPass}};
    return R;
}

TestRecord TestRecord::Version2()
{
    TestRecord R = Version1();
    // An ordered_json keeps the order of insertion, so the object is rebuilt to place the new keys
    // right behind their neighbours instead of at the end.
    ordered_json V2 = ordered_json::object();
    for (auto& Item : R.Record.items()) {
        V2[Item.key()] = Item.value();
        if (Item.key() == KeyFormat)
            V2[KeySoftwareVersion] = "1.0";
        if (Item.key() == KeyRunDirectory) {
            V2[KeyStartup] = nullptr;
            V2[KeySignal] = nullptr;
        }
    }
    // Assigning to a key already there changes its value and keeps its place.
    V2[KeyFormat] = 2;
    V2[KeyReadings][KeyBatteryPower] = NotANumber;
    R.Record = V2;
    return R;
}

// Failing(3) adds three acknowledged error lines and gives a summary of 20 lines, 17 ok and 3
// errors. Count should stay within 0 to 20, or the ok count leaves its range.
TestRecord TestRecord::Failing(int Count)
{
    TestRecord R = Version2();
    const long long Wait_ms = 1500;
    for (int i = 1; i <= Count; i++)
        R.Record[KeyLines].push_back(Line("check " + std::to_string(i) + " failed", true, Wait_ms));
    ordered_json& S = R.Record[KeySummary];
    S[KeySummaryOk] = LinesOfAHealthyRun - Count;
    S[KeySummaryErrors] = Count;
    S[KeySummaryAcknowledged] = Count;
    S[KeyVerdict] = VerdictFail;
    return R;
}

TestRecord TestRecord::AbortedAtStartUp()
{
    TestRecord R = Version2();
    const char Step[] = "Error while connecting to the Lidar";
    const int InitCode = -3;
    R.Record[KeyStartup] = {{KeyStep, Step}, {KeyCode, InitCode}};
    R.Record[KeySignal] = "SIGTERM";
    R.Record[KeyLines] = ordered_json::array({Line(Step, true, -1)});
    // The reading keys stay in place with null values, so the record differs from one that lacks
    // them.
    for (const char* Key : {KeyBatteryElectronics, KeyBatteryPower, KeyRoll, KeyPitch})
        R.Record[KeyReadings][Key] = nullptr;
    R.Record[KeySummary] = {{KeySummaryLines, 1},
                            {KeySummaryOk, 0},
                            {KeySummaryErrors, 1},
                            {KeySummaryAcknowledged, 0},
                            {KeyVerdict, VerdictAborted}};
    return R;
}

// Walks to the object that holds the last key and hands that key back, so callers can assign or
// erase it. For {KeySettings, KeyRobotId} it returns the settings object and sets Last to
// KeyRobotId. Path needs at least one key.
ordered_json* TestRecord::At(std::initializer_list<const char*> Path, const char** Last)
{
    ordered_json* Node = &Record;
    const char* const* Key = Path.begin();
    for (; Key + 1 < Path.end(); Key++)
        Node = &(*Node)[*Key];
    *Last = *Key;
    return Node;
}

TestRecord& TestRecord::Set(std::initializer_list<const char*> Path, const std::string& Text)
{
    // Text may be something a JSON value cannot hold, such as malformed input, so a numbered
    // placeholder string goes into the record. The stored search text includes the quotes that
    // dump puts around it, so they vanish with the replacement.
    const std::string Placeholder = "@raw" + std::to_string(Raw.size()) + "@";
    Raw.emplace_back("\"" + Placeholder + "\"", Text);
    return SetValue(Path, Placeholder);
}

TestRecord& TestRecord::SetValue(std::initializer_list<const char*> Path, const ordered_json& Value)
{
    const char* Key;
    ordered_json* Node = At(Path, &Key);
    (*Node)[Key] = Value;
    return *this;
}

TestRecord& TestRecord::Remove(std::initializer_list<const char*> Path)
{
    const char* Key;
    At(Path, &Key)->erase(Key);
    return *this;
}

TestRecord& TestRecord::Robot(int Number)
{
    // The number stands in two places, the settings and the top level, and both must agree.
    Record[KeySettings][KeyRobotId] = Number;
    return SetValue({KeyRobot}, Number);
}

TestRecord& TestRecord::Start(const std::string& Time)
{
    return SetValue({KeyStart}, Time);
}

TestRecord& TestRecord::ErrorLine(const std::string& Message)
{
    // The summary is left as it was, so its counts do not include this line.
    Record[KeyLines].push_back(Line(Message, true, -1));
    return *this;
}

TestRecord& TestRecord::Readings(double Electronics_V, double Power_V, double Roll_rad, double Pitch_rad)
{
    Record[KeyReadings] = {
        {KeyBatteryElectronics, Electronics_V}, {KeyBatteryPower, Power_V}, {KeyRoll, Roll_rad}, {KeyPitch, Pitch_rad}};
    return *this;
}

std::string TestRecord::Text() const
{
    std::string Text = Record.dump(2) + "\n";
    for (const auto& R : Raw) {
        const size_t At = Text.find(R.first);
        // A placeholder that a later setter overwrote or removed is no longer found, and its raw
        // text is skipped.
        if (At != std::string::npos)
            Text.replace(At, R.first.size(), R.second);
    }
    return Text;
}

bool IsRoundStep(double Step)
{
    // The small addition catches a logarithm that rounding left just below a whole number; 1000
    // could otherwise get magnitude 100 and multiple 10.
    const double Magnitude = std::pow(10.0, std::floor(std::log10(Step) + 1e-9));
    const double Multiple = Step / Magnitude;
    return std::fabs(Multiple - 1) < 1e-9 || std::fabs(Multiple - 2) < 1e-9 || std::fabs(Multiple - 5) < 1e-9;
}
