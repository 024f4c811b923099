// What failed in a run, the same counts in every view.
#include "RunFailures.h"

#include <algorithm>

#include "CheckNames.h"
#include "TextEscape.h"

namespace {

// The failed start-up step is one of the error lines, shown on its own when the
// record kept no line of it.
bool StepShownAlone(const RunSummary& Run)
{
    if (Run.StartupStep.empty())
        return false;
    // An exact match means the step is already among the messages, and listing it again would
    // count it twice.
    for (const FailingMessage& F : Run.Failing)
        if (F.Message == Run.StartupStep)
            return false;
    return true;
}

} // namespace

int RunFailures::Total(const RunSummary& Run)
{
    return std::max(Run.FailingLines, Run.Errors);
}

std::vector<RunFailures::Item> RunFailures::Items(const RunSummary& Run)
{
    std::vector<Item> Shown;
    // The step goes first with a count of 1, the same amount NotShown adds for it, so the two
    // agree.
    if (StepShownAlone(Run))
        Shown.push_back({Run.StartupStep, CheckNames::Of(Run.StartupStep.c_str()), 1});
    for (const FailingMessage& F : Run.Failing)
        Shown.push_back({F.Message, F.Check, F.Count});
    return Shown;
}

int RunFailures::NotShown(const RunSummary& Run)
{
    int Shown = StepShownAlone(Run) ? 1 : 0;
    for (const FailingMessage& F : Run.Failing)
        Shown += F.Count;
    // Counts of 3 and 2 with a Total of 9 leave 4. A step shown alone with a Total of 0 would give
    // -1, hence the floor of 0.
    return std::max(0, Total(Run) - Shown);
}

std::string RunFailures::CountText(int Count)
{
    // The leading space is part of the result, so Text can append it straight to the message.
    return Count == 1 ? std::string() : std::string(" ") + Times + std::to_string(Count);
}

std::string RunFailures::MoreText(int NotShown)
{
    return "+" + std::to_string(NotShown) + " more";
}

std::string RunFailures::Text(const RunSummary& Run)
{
    std::string Out;
    for (const Item& I : Items(Run)) {
        if (!Out.empty())
            Out.append(Separator);
        Out.append(I.Message).append(CountText(I.Count));
    }
    const int More = NotShown(Run);
    // With no items before it the separator is left out, giving "+4 more" alone.
    if (More > 0)
        Out.append(Out.empty() ? "" : Separator).append(MoreText(More));
    return Out;
}

void RunFailures::AppendPrintable(std::string* Out, const RunSummary& Run)
{
    TextEscape::AppendPrintable(Out, Text(Run));
}
