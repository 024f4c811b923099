#ifndef RUNFAILURES_H
#define RUNFAILURES_H

#include <string>
#include <vector>

#include "RunSummary.h"

// What failed in a run, told the same way in every view: the failed start-up step
// when no error line carries it, each error message with its count (×N) grouped by
// check, then how many error lines are not shown.
class RunFailures
{
public:
    static constexpr char Separator[] = "; ";
    static constexpr char Times[] = "\u00d7"; // Left track motion, TimeOut reached ×3

    struct Item
    {
        std::string Message; // as recorded: escape it for the view
        const char* Check;   // a name of CheckNames
        int Count;
    };
    // The failures shown, in order, and the error lines beyond them.
    static std::vector<Item> Items(const RunSummary& Run);
    static int NotShown(const RunSummary& Run);
    // Every error line of the run: the record's summary or the lines read, the larger.
    static int Total(const RunSummary& Run);
    // "Left track motion, TimeOut reached ×3; Right track ... ×2; +4 more", empty when
    // nothing failed: as recorded (escape it for the view), or escaped for a terminal.
    static std::string Text(const RunSummary& Run);
    static void AppendPrintable(std::string* Out, const RunSummary& Run);
    static void AppendText(std::string* Out, const RunSummary& Run) { AppendPrintable(Out, Run); } // the same
    // Count of an item as shown after its message: "" for 1, " ×3" otherwise.
    static std::string CountText(int Count);
    static std::string MoreText(int NotShown); // "+4 more"
};

#endif
