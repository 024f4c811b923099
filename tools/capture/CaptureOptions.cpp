/*
 * Turns the command line into an Options value, on which the whole capture then runs. ParseOptions
 * walks argv once from left to right and writes straight into the caller's Options, so the
 * defaults set by its constructor stand wherever an option is absent. ParseDouble and ParseSteps
 * accept a value only if the whole text is well formed, and ParseOptions adds the range checks
 * that belong to one option. Conditions that span several options are checked after the walk, when
 * their order no longer matters. After a refusal the Options may be partly changed and must not be
 * used.
 */
#include "CaptureOptions.h"
#include "CaptureMessages.h"
#include "OptionText.h"
#include "SiteConfig.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace CaptureTool {

namespace {

// The limit counts as allowed: -31 and 31 pass, 31.01 is refused. UsageOptions states this limit
// and the defaults below as plain text, so a change here needs the same change there.
const double TiltLimit_deg = 31.0;
// With the defaults a scan has 725 - 44 + 1 = 682 steps. They run from (44 - 384) x 0.3515625 =
// -119.53 degrees to (725 - 384) x 0.3515625 = 119.88 degrees, nearly even about the front.
const int DefaultFirstStep = 44;
const int DefaultLastStep = 725;
const double DefaultAnglePerStep_deg = 360.0 / 1024.0;
const int DefaultFrontStep = 384;

// Usage: this, the site configuration's rule, then UsageOptions.
const char Usage[] =
    "Usage: talvorn-capture [OPTION...]\n"
    "       talvorn-capture convert FILE...\n"
    "\n"
    "Captures camera frames and one range-finder scan into a new run directory under\n"
    "the configured Data_directory, named as robot_checkup names its run directory\n"
    "with \"_capture\" appended (mode 0700); when a capture of the same second has\n"
    "that name, \"_2\", \"_3\"... follow it. Start it, like robot_checkup, from a\n"
    "directory beside the robot's config directory. Only the range finder and the\n"
    "camera (with its motor device) are opened, and only the settings the run uses\n"
    "must be set: Data_directory (unless --out), Lidar_device (unless --no-scan),\n"
    "Kinect_config_file (unless --no-camera). The settings, the output directory and\n"
    "its free space (for a frame of 640 x 480 with every point valid, about 17 MB,\n"
    "and the scan) are checked before any device opens.\n"
    "\n";

// The options, after the site configuration's rule.
const char UsageOptions[] =
    "\n"
    "  --config FILE          configuration file (default ../config/talvorn.conf)\n"
    "  --out DIR              write into DIR instead: a new directory (mode 0700; its\n"
    "                         parent must exist) or an empty one, so runs never mix\n"
    "  --frames N             frames to capture, 1 to 9999 (default 1)\n"
    "  --no-scan              leave the range finder out\n"
    "  --no-camera            leave the camera out\n"
    "  --tilt DEG             tilt the camera to DEG, -31 to 31, before capturing\n"
    "  --steps FIRST:LAST     steps of the scan, 0 to 9999 (default 44:725)\n"
    "  --angle-per-step DEG   angle between two steps, above 0 and at most 360\n"
    "                         (default 0.3515625, 360/1024)\n"
    "  --front-step N         the step that points straight ahead, 0 to 9999\n"
    "                         (default 384)\n"
    "  --help                 this text\n"
    "\n"
    "Per frame, numbered from frame0001:\n"
    "  frame0001.bmp, frame0001.depth, frame0001.cloud  the camera driver's own files\n"
    "  frame0001.pcd        binary PCD x y z rgb, organised 640 x 480: a point per\n"
    "                       depth pixel, NaN where there is no depth\n"
    "  frame0001.ply        binary PLY, float x y z, uchar red green blue: the points\n"
    "                       with a depth reading\n"
    "                       Both in metres, camera optical frame: x right, y down,\n"
    "                       z forward\n"
    "  frame0001-depth.png  16-bit greyscale PNG of the depth map in millimetres,\n"
    "                       0 where there is no reading\n"
    "  frame0001-depth-view.png  the depth map in colour, near to far, with a scale\n"
    "                       in metres; no depth in white\n"
    "The scan (GetDistanceIntensity):\n"
    "  scan.csv   step,angle_deg,distance_mm,intensity,error_code,error, one row per\n"
    "             step; the angle is (step - front step) x angle per step, positive\n"
    "             to the left; a value below 20 is an error code, named, no distance\n"
    "  scan.png   top-down: the robot at the centre facing up, the field of view\n"
    "             shaded, rings in metres, one dot per distance of 20 or more\n"
    "\n"
    "convert FILE...  writes X.ply and an unorganised X.pcd beside each X.cloud (it\n"
    "keeps no pixel positions), and X-depth.png and X-depth-view.png beside each\n"
    "X.depth. A file whose magic, sizes or length do not match its format\n"
    "is refused and nothing is written for it; the other files are still converted.\n"
    "\n"
    "On a terminal the frame being captured is shown; at the end the output\n"
    "directory is printed. Messages go to standard error and name the device or\n"
    "file, the driver operation's code and its meaning, and the system's reason\n"
    "where there is one. A frame without any valid point is warned of. Files are\n"
    "created only as new names in the run directory, never through a link. Exports\n"
    "are written under a temporary name and renamed into place, so a failed export\n"
    "leaves nothing behind; a driver capture file left partly written is removed,\n"
    "and the message says so. A file is reported written (\"Files written to\", or\n"
    "\"X -> Y\" for convert) only once it is durable: its data, its name and its\n"
    "directory synced.\n"
    "\n"
    "Like robot_checkup, the capture holds the robot's devices alone for its run:\n"
    "before it makes its directory it takes the UUCP lock files in /run/lock of the\n"
    "controller board's and the range finder's serial lines (LCK..NAME, also with\n"
    "--no-scan: they stand for the whole robot, camera included), and another\n"
    "holder is named with its pid. A lock whose process is gone is replaced.\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stops the capture after the file being written: the\n"
    "files of the frame (or scan) it belongs to are removed, the devices are closed\n"
    "as at a normal end, the message says which frames are complete, and the\n"
    "program ends by that signal. Stopped before its first file, it removes its\n"
    "empty run directory and moves the camera no more.\n"
    "\n"
    "Exit status:\n"
    "  0  everything written\n"
    "  1  a device failed\n"
    "  2  wrong command line\n"
    "  3  the configuration file could not be read, or a setting the run needs is\n"
    "     missing or empty (the message names it)\n"
    "  4  a file or directory could not be written, the output directory is not new\n"
    "     or empty, or it has too little free space (the message gives both figures)\n"
    "  5  convert: an input file was refused or could not be read\n"
    "  6  another program holds the robot's devices (the message names it), or\n"
    "     their lock files could not be made; nothing was opened or written\n"
    "convert tries every file and exits with the status of the first failure.\n";

// Leaves *Value untouched on failure. Range is the caller's business; only the form and finiteness
// are tested here.
bool ParseDouble(const char* Text, double* Value)
{
    char* End = nullptr;
    // strtod sets errno on a range error but never clears it, so an older error would make a good
    // number look bad.
    errno = 0;
    const double Parsed = strtod(Text, &End);
    // Each test catches a different input: errno a number out of range such as 1e999, End == Text
    // an empty text or one without a number, *End trailing characters as in "12deg", and isfinite
    // the words "inf" and "nan", which strtod accepts.
    if (errno != 0 || End == Text || *End != '\0' || !std::isfinite(Parsed))
        return false;
    *Value = Parsed;
    return true;
}

// Splits at the first colon: "44:725" gives 44 and 725. *First and *Last can already be
// overwritten when it returns false, as for "725:44", where both numbers are good and only the
// final comparison fails.
bool ParseSteps(const char* Text, int* First, int* Last)
{
    const char* Colon = strchr(Text, ':');
    char FirstText[16];
    // The null test must come first, because the length is computed from Colon. At most 15
    // characters fit before the terminator; a longer first part is refused, not cut short to a
    // different number.
    if (Colon == nullptr || static_cast<size_t>(Colon - Text) >= sizeof FirstText)
        return false;
    memcpy(FirstText, Text, static_cast<size_t>(Colon - Text));
    FirstText[Colon - Text] = '\0';
    // The && order matters: the two values are compared only once both are parsed. Equal steps are
    // allowed and give a scan of one step. The widest range, 0:9999, gives 10000 values, which
    // with the driver's end mark just fill the MaxStep + 2 entries of the scan buffers.
    return Parse_Int(FirstText, 0, MaxStep, First) && Parse_Int(Colon + 1, 0, MaxStep, Last) && *First <= *Last;
}

} // namespace

// Tilt is a flag of its own because 0 degrees is a real request: without --tilt the camera is not
// moved, while "--tilt 0" moves it to level zero.
Options::Options()
    : ConfigFile(nullptr), OutDirectory(nullptr), Frames(1), Scan(true), Camera(true), Tilt(false),
      Tilt_deg(0.0), FirstStep(DefaultFirstStep), LastStep(DefaultLastStep),
      Geometry{DefaultAnglePerStep_deg, DefaultFrontStep}
{
}

// Out must come freshly constructed, since nothing is reset here. A repeated option with a value
// overrides the earlier one. ConfigFile and OutDirectory point into argv and are not copied, so
// argv must outlive Out.
int ParseOptions(int argc, char** argv, Options* Out)
{
    for (int i = 1; i < argc; i++) {
        const char* Option = argv[i];
        const bool HasValue = i + 1 < argc;
        const char* Value = HasValue ? argv[i + 1] : nullptr;
        // Help takes effect when the walk reaches it: "--help --bogus" prints the text, "--bogus
        // --help" is an error. After an option that needs a value it is taken as that value, so
        // "--out --help" names a directory.
        if (strcmp(Option, "--help") == 0 || strcmp(Option, "-h") == 0) {
            fputs(Usage, stdout);
            fputs(SiteConfig::Help_Text, stdout);
            fputs(UsageOptions, stdout);
            return ExitDone;
        } else if (strcmp(Option, "--no-scan") == 0) {
            Out->Scan = false;
            continue;
        } else if (strcmp(Option, "--no-camera") == 0) {
            Out->Camera = false;
            continue;
        } else if (strcmp(Option, "--config") != 0 && strcmp(Option, "--out") != 0 &&
                   strcmp(Option, "--frames") != 0 && strcmp(Option, "--tilt") != 0 &&
                   strcmp(Option, "--steps") != 0 && strcmp(Option, "--angle-per-step") != 0 &&
                   strcmp(Option, "--front-step") != 0) {
            // Tested before the missing value, so an unknown last argument is called unknown.
            // Names are compared whole, so "--frames=5" ends here too.
            return UsageError("unknown argument '%s'", Option);
        }
        if (!HasValue)
            return UsageError("%s needs a value", Option);
        // Steps over the value so that it is not read as an option; this is what lets "--tilt -5"
        // work.
        i++;
        // Stays true for --config and --out, whose paths are not examined until the capture uses
        // them.
        bool Good = true;
        if (strcmp(Option, "--config") == 0) {
            Out->ConfigFile = Value;
        } else if (strcmp(Option, "--out") == 0) {
            Out->OutDirectory = Value;
        } else if (strcmp(Option, "--frames") == 0) {
            Good = Parse_Int(Value, 1, MaxFrames, &Out->Frames);
        } else if (strcmp(Option, "--tilt") == 0) {
            Good = ParseDouble(Value, &Out->Tilt_deg) && std::fabs(Out->Tilt_deg) <= TiltLimit_deg;
            Out->Tilt = true;
        } else if (strcmp(Option, "--steps") == 0) {
            Good = ParseSteps(Value, &Out->FirstStep, &Out->LastStep);
        } else if (strcmp(Option, "--angle-per-step") == 0) {
            // The sign test refuses zero and negative angles; exactly 360 passes.
            Good = ParseDouble(Value, &Out->Geometry.AnglePerStep_deg) && Out->Geometry.AnglePerStep_deg > 0.0 &&
                   Out->Geometry.AnglePerStep_deg <= 360.0;
        } else {
            // This branch is --front-step only because the list of names above lets nothing else
            // through. A new option with a value needs both an entry there and a branch of its own
            // here. The step is not compared with --steps and may lie outside the scan.
            Good = Parse_Int(Value, 0, MaxStep, &Out->Geometry.FrontStep);
        }
        if (!Good)
            return UsageError("bad value for %s", Option);
    }
    // Checked after the loop, so "--tilt 5 --no-camera" and "--no-camera --tilt 5" are refused
    // alike by the test that follows.
    if (!Out->Scan && !Out->Camera)
        return UsageError("%s", "--no-scan and --no-camera leave nothing to capture");
    if (Out->Tilt && !Out->Camera)
        return UsageError("%s", "--tilt needs the camera");
    // Cannot be 0, since ExitDone already tells the caller that help was printed and the run is
    // over.
    return -1;
}

} // namespace CaptureTool
