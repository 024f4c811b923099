/*
 * Turns a setting's name and text value into a change to a BoardSettings. ApplyBoardOption looks
 * the name up in the Options table, then hands name and value to ApplyWord, which deals with
 * words, switches and presets and passes the rest on to ApplyNumber. The parsers store a result
 * only once the whole text has been accepted, so a refused value leaves the settings as they were.
 * Nothing here keeps state between calls or takes a lock, so a caller that shares the settings
 * between threads must hold its own.
 */
#include "BoardOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// A row makes a name known and supplies its help, but storing the value takes a matching branch in
// ApplyWord or ApplyNumber; a row without one is answered with "bad value". A null Argument also
// tells the command line not to consume the word that follows.
const BoardOption Options[] = {
    {"greeting", "ok|none|crlf|no|k|early", "greeting sent when the host opens the line: \"OK\\n\", nothing, \"OK\\r\\n\", \"NO\\n\", \"K\\n\", or \"OK\\n\" inside the host's drain (default ok)"},
    {"greeting-delay", "MS", "greeting delay after the open (default 2000)"},
    {"early-greeting", "MS", "delay of the early greeting (default 50)"},
    {"greet-on-cue", nullptr, "no greeting of its own: only on the control command \"greet\""},
    {"silent", nullptr, "no greeting and no replies at all (same as --greeting none --fault silent)"},
    {"healthy", nullptr, "clear every fault (greeting ok, fault none, no stray bytes, no hang-up, servo and tracks free)"},
    {"fault", "none|silent|bad-checksum|bad-status|late|truncated|len-past-end", "reply fault (default none)"},
    {"fault-opcodes", "LETTERS|all", "opcodes the fault applies to, e.g. \"bp\" (default all)"},
    {"fault-status", "N", "status byte spoiled by --fault bad-status, 1 = first (default 1)"},
    {"late-ms", "MS", "delay of a late reply (default 1300)"},
    {"stray-bytes", "N", "bytes sent after every reply (default 0)"},
    {"hang-up-after", "N", "the board answers N requests of a connection, then closes its line for good when the next one comes, as one that loses power or its cable does (the host then reads nothing, its writes fail with EIO and the device path is gone); 0 never (default 0)"},
    {"battery-elec", "MV", "electronics battery voltage (default 22800)"},
    {"battery-power", "MV", "power battery voltage (default 23500)"},
    {"roll", "RAD", "roll, radians, nan accepted (default 0.012)"},
    {"pitch", "RAD", "pitch, radians, nan accepted (default -0.008)"},
    {"button", "released|held", "push button state (default released)"},
    {"auto-press-after", "N", "after N consecutive button polls the operator presses (or lets go of a held button); 0 never (default 0)"},
    {"press-polls", "N", "button polls a press lasts, for click and auto-press (default 3)"},
    {"servo-position", "P", "servomotor position (default 300)"},
    {"servo-speed", "S", "servomotor speed (default 100)"},
    {"servo-stuck", nullptr, "the servomotor never moves"},
    {"servo-stuck-polls", "N", "the servomotor is still for its first N position readings, then moves (default 0)"},
    {"track-stuck", "none|left|right", "a track that does not move (default none)"},
    {"track-stuck-polls", "N", "the stuck track is still for the first N position readings only; 0 for ever (default 0)"},
    {"us-range-1", "CM", "range of ultrasonic sensor 1 (default 57)"},
    {"us-range-2", "CM", "range of ultrasonic sensor 2 (default 120)"},
    {"us-range-3", "CM", "range of ultrasonic sensor 3 (default 230)"},
    {"us-ready-polls", "N", "range polls after a measurement request before it is ready (default 3)"},
};

// Accepts a decimal number between Low and High, both included, and writes Value only on success.
bool ParseLong(const std::string& Text, long Low, long High, long* Value)
{
    // strtol turns empty text into 0 with End on the terminator, which would pass the test below
    // wherever 0 is in range.
    if (Text.empty())
        return false;
    char* End = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number.
    errno = 0;
    long Parsed = std::strtol(Text.c_str(), &End, 10);
    // End must have reached the terminator: "12x" stops at the x and "abc" at its first letter, so
    // both are refused.
    if (errno != 0 || *End != 0 || Parsed < Low || Parsed > High)
        return false;
    *Value = Parsed;
    return true;
}

// strtof also reads "nan" and "inf", and no range is checked, so roll and pitch can be given
// values that are not finite.
bool ParseFloat(const std::string& Text, float* Value)
{
    if (Text.empty())
        return false;
    char* End = nullptr;
    float Parsed = std::strtof(Text.c_str(), &End);
    if (*End != 0)
        return false;
    *Value = Parsed;
    return true;
}

bool ParseSwitch(const std::string& Text, bool* Value)
{
    // Empty text counts as on because a switch on the command line arrives without a value, as in
    // --servo-stuck.
    if (Text.empty() || Text == "on" || Text == "yes" || Text == "1") {
        *Value = true;
        return true;
    }
    if (Text == "off" || Text == "no" || Text == "0") {
        *Value = false;
        return true;
    }
    return false;
}

// Compares the exact spelling, case included, and leaves Value alone when no word matches. N is
// deduced from the array, so a table can grow without a separate count.
template <typename Enum, size_t N>
bool ParseChoice(const std::string& Text, const std::pair<const char*, Enum> (&Choices)[N], Enum* Value)
{
    for (const auto& Choice : Choices) {
        if (Text == Choice.first) {
            *Value = Choice.second;
            return true;
        }
    }
    return false;
}

// The words in these tables are what is really accepted; the lists in the Options rows are only
// text for help and error messages, so both have to be changed together.
const std::pair<const char*, GreetingKind> Greetings[] = {
    {"ok", GreetingKind::Ok}, {"none", GreetingKind::None}, {"crlf", GreetingKind::CrLf},
    {"no", GreetingKind::No}, {"k", GreetingKind::K},       {"early", GreetingKind::Early},
};
const std::pair<const char*, ReplyFault> Faults[] = {
    {"none", ReplyFault::None},           {"silent", ReplyFault::Silent}, {"bad-checksum", ReplyFault::BadChecksum},
    {"bad-status", ReplyFault::BadStatus}, {"late", ReplyFault::Late},    {"truncated", ReplyFault::Truncated},
    {"len-past-end", ReplyFault::LenPastEnd},
};
const std::pair<const char*, StuckTrack> Tracks[] = {
    {"none", StuckTrack::None}, {"left", StuckTrack::Left}, {"right", StuckTrack::Right}};
const std::pair<const char*, bool> ButtonStates[] = {{"released", false}, {"held", true}};

// The largest value an unsigned short holds, so the casts of the battery voltages cannot wrap.
const long MaxMillivolts = 65535;
// Fits an int, which keeps the casts below lossless.
const long MaxCount = 1000000;

// Each branch parses, stores and then yields true through the comma operator. Without that true
// the stored number would be the result, and a valid 0, as in "greeting-delay 0", would be
// reported as a bad value.
bool ApplyNumber(BoardSettings& S, const std::string& Name, const std::string& Value)
{
    long N = 0;
    if (Name == "greeting-delay")
        return ParseLong(Value, 0, MaxCount, &N) && (S.GreetingDelay_ms = static_cast<int>(N), true);
    if (Name == "early-greeting")
        return ParseLong(Value, 0, MaxCount, &N) && (S.EarlyGreeting_ms = static_cast<int>(N), true);
    // Counts from 1, as FaultStatusIndex does, so 0 is refused.
    if (Name == "fault-status")
        return ParseLong(Value, 1, 4, &N) && (S.FaultStatusIndex = static_cast<int>(N), true);
    if (Name == "late-ms")
        return ParseLong(Value, 0, MaxCount, &N) && (S.LateReply_ms = static_cast<int>(N), true);
    if (Name == "stray-bytes")
        return ParseLong(Value, 0, 4096, &N) && (S.StrayBytes = static_cast<int>(N), true);
    if (Name == "hang-up-after")
        return ParseLong(Value, 0, MaxCount, &N) && (S.HangUpAfter = static_cast<int>(N), true);
    if (Name == "battery-elec")
        return ParseLong(Value, 0, MaxMillivolts, &N) && (S.BatteryElec_mV = static_cast<unsigned short>(N), true);
    if (Name == "battery-power")
        return ParseLong(Value, 0, MaxMillivolts, &N) && (S.BatteryPower_mV = static_cast<unsigned short>(N), true);
    if (Name == "auto-press-after")
        return ParseLong(Value, 0, MaxCount, &N) && (S.AutoPressAfter = static_cast<int>(N), true);
    if (Name == "press-polls")
        return ParseLong(Value, 1, MaxCount, &N) && (S.PressPolls = static_cast<int>(N), true);
    if (Name == "servo-position")
        return ParseLong(Value, 0, 65535, &N) && (S.ServoPosition = static_cast<unsigned short>(N), true);
    if (Name == "servo-speed")
        return ParseLong(Value, 0, 65535, &N) && (S.ServoSpeed = static_cast<unsigned short>(N), true);
    if (Name == "servo-stuck-polls")
        return ParseLong(Value, 0, MaxCount, &N) && (S.ServoStuckPolls = static_cast<int>(N), true);
    if (Name == "track-stuck-polls")
        return ParseLong(Value, 0, MaxCount, &N) && (S.TrackStuckPolls = static_cast<int>(N), true);
    if (Name == "us-ready-polls")
        return ParseLong(Value, 0, MaxCount, &N) && (S.UltrasonicReadyPolls = static_cast<int>(N), true);
    // Sensor names count from 1 and the array from 0: "us-range-2" is matched at i = 1 and sets
    // the second range. The limits are those of a short, so negative ranges are accepted too.
    for (size_t i = 0; i < S.UltrasonicRange_cm.size(); i++) {
        if (Name == "us-range-" + std::to_string(i + 1))
            return ParseLong(Value, -32768, 32767, &N) && (S.UltrasonicRange_cm[i] = static_cast<short>(N), true);
    }
    if (Name == "roll")
        return ParseFloat(Value, &S.Roll);
    if (Name == "pitch")
        return ParseFloat(Value, &S.Pitch);
    return false;
}

// Tries the settings that are not plain numbers; a name without a branch here falls through to
// ApplyNumber at the end.
bool ApplyWord(BoardSettings& S, const std::string& Name, const std::string& Value)
{
    if (Name == "greeting")
        return ParseChoice(Value, Greetings, &S.Greeting);
    if (Name == "fault")
        return ParseChoice(Value, Faults, &S.Fault);
    if (Name == "fault-opcodes") {
        // An empty list means every opcode to the board, so "all" is stored as empty. Other text
        // is stored unchecked, and "bp" selects the opcodes b and p.
        S.FaultOpcodes = Value == "all" ? "" : Value;
        return true;
    }
    if (Name == "button")
        return ParseChoice(Value, ButtonStates, &S.ButtonHeld);
    if (Name == "track-stuck")
        return ParseChoice(Value, Tracks, &S.Stuck);
    if (Name == "servo-stuck")
        return ParseSwitch(Value, &S.ServoStuck);
    if (Name == "greet-on-cue")
        return ParseSwitch(Value, &S.GreetOnCue);
    bool On = false;
    // A value that is no switch word fails this test and runs on through ApplyNumber, which knows
    // no "silent" and returns false.
    if (Name == "silent" && ParseSwitch(Value, &On)) {
        // Both fields are set either way: "silent off" restores the ok greeting and no fault,
        // whatever had been chosen before.
        S.Greeting = On ? GreetingKind::None : GreetingKind::Ok;
        S.Fault = On ? ReplyFault::Silent : ReplyFault::None;
        return true;
    }
    if (Name == "healthy") {
        // Clears faults only: voltages, angles, the button and the ultrasonic ranges keep their
        // values. Settings are applied in order, so a fault given after "healthy" takes effect and
        // one given before it is wiped.
        S.Greeting = GreetingKind::Ok;
        S.Fault = ReplyFault::None;
        S.FaultOpcodes.clear();
        S.StrayBytes = 0;
        S.HangUpAfter = 0;
        S.ServoStuck = false;
        S.ServoStuckPolls = 0;
        S.Stuck = StuckTrack::None;
        return true;
    }
    return ApplyNumber(S, Name, Value);
}

} // namespace

const BoardOption* BoardOptionTable(int* Count)
{
    *Count = static_cast<int>(sizeof(Options) / sizeof(Options[0]));
    return Options;
}

// Returns a pointer into the static table, valid for the whole run and not to be freed, or nullptr
// for an unknown name.
const BoardOption* FindBoardOption(const std::string& Name)
{
    for (const BoardOption& Option : Options) {
        if (Name == Option.Name)
            return &Option;
    }
    return nullptr;
}

// Error may be null when the caller needs no message, and it is written only on failure.
bool ApplyBoardOption(BoardSettings& Settings, const std::string& Name, const std::string& Value, std::string* Error)
{
    // Looking the name up first separates an unknown name from a bad value; ApplyWord returns the
    // same false for both.
    const BoardOption* Option = FindBoardOption(Name);
    if (!Option) {
        if (Error)
            *Error = "unknown setting '" + Name + "'";
        return false;
    }
    if (!ApplyWord(Settings, Name, Value)) {
        // The accepted form is added when the row has one: "fault-status 9" gives "bad value '9'
        // for fault-status (N)". Switches have none, and a null Argument must not reach the string
        // constructor.
        if (Error)
            *Error = "bad value '" + Value + "' for " + Name + (Option->Argument ? std::string(" (") + Option->Argument + ")" : "");
        return false;
    }
    return true;
}
