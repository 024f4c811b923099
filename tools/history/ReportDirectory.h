#ifndef REPORTDIRECTORY_H
#define REPORTDIRECTORY_H

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

// The directory a report is written into, and nothing beside it: taken only when new,
// empty, or marked as a report by an earlier run. Every page is a temporary file
// created exclusively, never through a link, then renamed into place; the pages an
// earlier report wrote and this one does not are removed when it is finished. The
// first failure stops the writing and is the one told. Pages may be written from
// several threads at once.
class ReportDirectory
{
public:
    static constexpr const char* MarkerName = ".talvorn-history-report";

    ReportDirectory() = default;
    ~ReportDirectory();
    ReportDirectory(const ReportDirectory&) = delete;
    ReportDirectory& operator=(const ReportDirectory&) = delete;

    // Takes Path (made if missing, its parent must exist); false, said on Errors, when
    // it cannot or must not be written into.
    bool Open(const std::string& Path, FILE* Errors);
    // Name is relative, its folders made as needed. A page already there as written is
    // left alone. False once anything failed.
    bool Write(const std::string& Name, const std::string& Content);
    // Removes the pages no longer written and marks the directory with the ones that
    // are; tells the first failure on Errors. False when anything failed.
    bool Finish(FILE* Errors);
    bool Failed() const;
    const std::string& Path() const { return Location; }

private:
    int Root = -1;
    std::string Location;
    std::set<std::string> Before; // the pages the earlier report wrote
    std::set<std::string> Written;
    mutable std::mutex Lock;
    std::string Failure; // the first one, as told
    std::set<std::string> Folders; // made already

    // Failing: the part of Name that could not be opened.
    int OpenFolder(const std::string& Name, bool Make, int* Error, std::string* Failing);
    bool Fail(const std::string& Name, int Error);
    bool ReadMarker(std::string* Reason);
};

#endif
