#ifndef RUNRECORDREADER_H
#define RUNRECORDREADER_H

#include <cstddef>
#include <string>

#include "RunSummary.h"

// One check-up record read in one pass, without building its document.
class RunRecordReader
{
public:
    // False and a reason when the text is not a record of a known format.
    static bool Read(const char* Data, size_t Size, RunSummary* Run, std::string* Reason);
    static bool Read(const std::string& Text, RunSummary* Run, std::string* Reason);
    // The summary and, for a run's page, its lines and settings.
    static bool ReadDetail(const std::string& Text, RunDetail* Run, std::string* Reason);
};

#endif
