// talvorn-history's reader of one checkup.json, on the record's text: the
// summary a line of the list shows and the detail a run's page shows.
#include "Require.h"
#include "HistoryTime.h"
#include "RunFailures.h"
#include "RunRecordReader.h"
#include "RunRecordFormat.h"

#include <cmath>
#include <ctime>
#include <stddef.h>
#include <stdint.h>
#include <string>

namespace
{
// A record every field of which is known: read before each input into the
// summary that is then reused, so that a field the input lacks shows.
const char Known[] = R"({"format": 2, "software_version": "9.9", "robot": 99, "start": "2000-01-01T00:00:00+00:00",
"end": "2000-01-01T00:00:09+00:00", "run_directory": "/known", "startup": {"step": "Known step", "code": -4},
"signal": "SIGTERM", "lines": [{"message": "Known", "status": "error", "acknowledged": true, "wait_ms": 9}],
"lines_not_kept": 0, "readings": {"battery_electronics_V": 21.0, "battery_power_V": 22.0, "roll_rad": 0.01,
"pitch_rad": 0.02}, "summary": {"lines": 1, "ok": 0, "errors": 1, "acknowledged": 1, "verdict": "aborted"}})";

bool CountOrUnknown(long long N)
{
    // Unknown is the only value let through by name; any other negative count fails.
    return N == RunSummary::Unknown || N >= 0;
}

bool Same(double A, double B)
{
    // NaN stands for an unknown reading and never equals itself, so two unknown readings need
    // their own test to count as the same.
    return (std::isnan(A) && std::isnan(B)) || A == B;
}

bool SameFailing(const RunSummary& A, const RunSummary& B)
{
    // Sizes are compared first, so that the index below stays within both lists. The order of the
    // messages counts too.
    if (A.Failing.size() != B.Failing.size())
        return false;
    for (size_t i = 0; i < A.Failing.size(); i++)
        if (A.Failing[i].Message != B.Failing[i].Message || A.Failing[i].Check != B.Failing[i].Check ||
            A.Failing[i].Count != B.Failing[i].Count)
            return false;
    return true;
}

// Compares field by field, with the readings going through the NaN-aware overload. A field added
// to RunSummary has to be added here as well, or a value left over from an earlier record goes
// unnoticed.
bool Same(const RunSummary& A, const RunSummary& B)
{
    return A.Path == B.Path && A.RunDirectory == B.RunDirectory && A.Format == B.Format &&
           A.SoftwareVersion == B.SoftwareVersion && A.Start == B.Start && A.StartUtc == B.StartUtc &&
           A.StartKnown == B.StartKnown && A.Robot == B.Robot && A.RobotKnown == B.RobotKnown &&
           A.Verdict == B.Verdict && A.Errors == B.Errors && A.Lines == B.Lines && A.Acknowledged == B.Acknowledged &&
           SameFailing(A, B) && A.FailingLines == B.FailingLines &&
           A.StartupStep == B.StartupStep && A.StartupCode == B.StartupCode && A.Signal == B.Signal &&
           Same(A.BatteryElectronics_V, B.BatteryElectronics_V) && Same(A.BatteryPower_V, B.BatteryPower_V) &&
           Same(A.Roll_rad, B.Roll_rad) && Same(A.Pitch_rad, B.Pitch_rad) &&
           A.ImplausibleReadings == B.ImplausibleReadings;
}

// Holds only for a record the reader accepted; the caller does not check the summary of a refused
// one.
void CheckSummary(const RunSummary& Run)
{
    Require(Run.Format >= RecordFormat::OldestVersion && Run.Format <= RecordFormat::Version, "a format it knows");
    Require(Run.Format >= 2 || Run.SoftwareVersion.empty(), "no software version before format 2");
    Require(CountOrUnknown(Run.Errors) && CountOrUnknown(Run.Lines) && CountOrUnknown(Run.Acknowledged),
            "counts unknown or not negative");
    // The list of failing messages is capped, so its counts may add up to less than FailingLines
    // but never to more: messages counted 3 and 2 need at least 5 failing lines.
    long long Kept = 0;
    for (const FailingMessage& F : Run.Failing)
        Kept += F.Count;
    Require(Run.Failing.size() <= RunSummary::MaxFailingMessages && Kept <= Run.FailingLines &&
                RunFailures::NotShown(Run) >= 0,
            "failing messages kept within their limit, and counted honestly");
    // Bit i of ImplausibleReadings is reading i, each within its plausible range or unknown.
    const struct
    {
        double Value, Min, Max;
    } Readings[] = {
        {Run.BatteryElectronics_V, RunSummary::PlausibleMin_V, RunSummary::PlausibleMax_V},
        {Run.BatteryPower_V, RunSummary::PlausibleMin_V, RunSummary::PlausibleMax_V},
        {Run.Roll_rad, -RunSummary::PlausibleMax_rad, RunSummary::PlausibleMax_rad},
        {Run.Pitch_rad, -RunSummary::PlausibleMax_rad, RunSummary::PlausibleMax_rad},
    };
    // Bit follows the order of the table, so the entries must stay in the order of the mask: 1 and
    // 2 for the batteries, 4 for roll, 8 for pitch.
    unsigned Bit = 1;
    for (const auto& Reading : Readings) {
        Require(std::isnan(Reading.Value) || (Reading.Value >= Reading.Min && Reading.Value <= Reading.Max),
                "a reading plausible or unknown");
        // This runs one way only: a flagged reading must be unknown, but an unknown reading need
        // not be flagged, as when the record lacks it.
        Require(!(Run.ImplausibleReadings & Bit) || std::isnan(Reading.Value), "an implausible reading unknown");
        Bit <<= 1;
    }
    // After four readings Bit is 16, so any mask from 0 to 15 passes and a higher bit fails.
    Require(Run.ImplausibleReadings < Bit, "no implausible reading beyond the four");
    // The text is parsed again and must give the same time. A start that is not known is left
    // unchecked.
    if (Run.StartKnown) {
        time_t Utc = 0;
        Require(HistoryTime::ParseRecordTime(Run.Start, &Utc) && Utc == Run.StartUtc, "the start as its text says");
    }
}

void CheckDetail(const RunDetail& Detail)
{
    Require(Detail.Lines.size() <= static_cast<size_t>(RecordFormat::MaxLines), "no more lines than a record keeps");
    Require(CountOrUnknown(Detail.LinesNotKept), "lines not kept unknown or not negative");
    for (const RunLine& Line : Detail.Lines)
        Require(CountOrUnknown(Line.Wait_ms), "a wait unknown or not negative");
}
} // namespace

// Reads the same text three times: into a fresh summary, as a detail, and into a summary that
// already holds another record. The first reading is the reference for the other two, in whether
// the text is accepted and in what comes out of it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size > static_cast<size_t>(RecordFormat::MaxFileBytes))
        return 0; // never handed to the reader
    // Built with an explicit size, so a NUL byte within the input does not end the text early.
    const std::string Text(reinterpret_cast<const char*>(Data), Size);

    RunSummary Run;
    std::string Reason;
    const bool Read = RunRecordReader::Read(Text, &Run, &Reason);
    Trace("ReadRecord", Read);
    if (Read)
        CheckSummary(Run);
    else
        Require(!Reason.empty(), "a refused record says why");

    RunDetail Detail;
    std::string DetailReason;
    // Both entry points must accept or refuse alike, otherwise a run could be listed and its page
    // fail to open, or the reverse.
    const bool Detailed = RunRecordReader::ReadDetail(Text, &Detail, &DetailReason);
    Require(Detailed == Read, "a run's page reads the records its line reads");
    if (Detailed) {
        Require(Same(Detail.Summary, Run), "the page's summary is the line's");
        CheckDetail(Detail);
    }

    RunSummary Reused;
    std::string Ignored;
    Require(RunRecordReader::Read(Known, &Reused, &Ignored), "the known record reads");
    // If the input has no robot and the reader left the field alone, Reused would still hold 99
    // and differ from Run. After a refusal only the result is compared, not the contents of the
    // summary.
    Require(RunRecordReader::Read(Text, &Reused, &Ignored) == Read && (!Read || Same(Reused, Run)),
            "nothing of an earlier record stays in a reused summary");
    return 0;
}
