/*
 * Writes a set of named pages into one directory and removes pages an earlier run left there that
 * were not written again. Open must succeed first: it takes the directory descriptor the later
 * calls work beneath and loads the earlier names from a marker file. Write may then run on several
 * threads, and Finish comes last, removing stale pages and storing the list for the next run. The
 * threads share the written names and the first failure, guarded by one mutex; once a failure is
 * recorded, Write turns new pages away.
 */
#include "ReportDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "DurableFile.h"
#include "TextEscape.h"

namespace {

const mode_t PageMode = 0644;
const mode_t FolderMode = 0755;
const char MarkerHeading[] = "talvorn-history report\n";
const off_t MaxMarkerBytes = 64 << 20; // far more names than a report of a thousand robots writes
// Keeps temporary names apart between threads of this process; the process id in the name does so
// between processes.
std::atomic<unsigned> TemporaryCount{0};

// A name the report itself could have written: relative, plain characters, no way up.
bool PlainName(const std::string& Name)
{
    if (Name.empty() || Name.front() == '/' || Name.back() == '/')
        return false;
    size_t Start = 0;
    // Runs one step past the last character so that the final part is checked too.
    // "runs/robot-7/a.html" passes, "a//b" fails on its empty part and "../a" on its leading dot.
    // The dot rule also keeps the marker itself from being listed as a page.
    for (size_t i = 0; i <= Name.size(); i++) {
        if (i < Name.size() && Name[i] != '/') {
            const char C = Name[i];
            if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
                  C == '_' || C == '.'))
                return false;
            continue;
        }
        const std::string Part = Name.substr(Start, i - Start);
        if (Part.empty() || Part[0] == '.')
            return false;
        Start = i + 1;
    }
    return true;
}

void Split(const std::string& Name, std::string* Folder, std::string* Base)
{
    // "runs/robot-7/a.html" gives "runs/robot-7" and "a.html"; "index.html" gives an empty folder,
    // for which OpenFolder returns the root itself.
    const size_t Slash = Name.rfind('/');
    *Folder = Slash == std::string::npos ? "" : Name.substr(0, Slash);
    *Base = Slash == std::string::npos ? Name : Name.substr(Slash + 1);
}

// The same page already there is left alone: a report made again rewrites only what changed.
bool Unchanged(int Folder, const std::string& Base, const std::string& Content)
{
    const int Fd = openat(Folder, Base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0)
        return false;
    struct stat S;
    // A differing size settles it without reading. An empty page matches an empty file, as the
    // loop then has nothing to compare.
    bool Same = fstat(Fd, &S) == 0 && S_ISREG(S.st_mode) && static_cast<size_t>(S.st_size) == Content.size();
    char Buffer[16384];
    for (size_t At = 0; Same && At < Content.size();) {
        const ssize_t Got = read(Fd, Buffer, sizeof Buffer);
        // A read error, an early end or more bytes than remain count as different, which costs
        // only a rewrite.
        Same = Got > 0 && static_cast<size_t>(Got) <= Content.size() - At &&
               memcmp(Buffer, Content.data() + At, static_cast<size_t>(Got)) == 0;
        At += Same ? static_cast<size_t>(Got) : 0;
    }
    close(Fd);
    return Same;
}

// A page can be made again from the records: renamed into place, not synced.
int Replace(int Folder, const std::string& Base, const std::string& Content)
{
    std::string Temporary;
    int Fd = -1;
    // O_EXCL refuses a name that already exists, so EEXIST just moves on to the next counter
    // value; another error ends the attempt.
    while (Fd < 0) {
        Temporary = "." + Base + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(TemporaryCount++);
        Fd = openat(Folder, Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PageMode);
        if (Fd < 0 && errno != EEXIST)
            return errno;
    }
    int Failure = DurableFile::Write_All(Fd, Content.data(), Content.size());
    // close can report a late write error, so it counts as well, but does not hide an earlier one.
    if (close(Fd) != 0 && Failure == 0)
        Failure = errno;
    // The rename swaps the page in one step, so a reader finds the old content or the new, not a
    // half-written page.
    if (Failure == 0 && renameat(Folder, Temporary.c_str(), Folder, Base.c_str()) != 0)
        Failure = errno;
    if (Failure != 0)
        unlinkat(Folder, Temporary.c_str(), 0);
    return Failure;
}

bool IsEmpty(int Directory)
{
    // closedir also closes the descriptor its stream was opened on, so it gets a copy and Root
    // stays open.
    const int Copy = dup(Directory);
    DIR* D = Copy < 0 ? nullptr : fdopendir(Copy);
    if (D == nullptr) {
        if (Copy >= 0)
            close(Copy);
        // A directory that cannot be listed counts as not empty, so Open refuses it.
        return false;
    }
    bool Empty = true;
    for (const dirent* E; Empty && (E = readdir(D)) != nullptr;)
        Empty = strcmp(E->d_name, ".") == 0 || strcmp(E->d_name, "..") == 0;
    closedir(D);
    return Empty;
}

std::string MarkerText(const std::set<std::string>& Names)
{
    std::string Text = MarkerHeading;
    for (const std::string& N : Names)
        Text += N + "\n";
    return Text;
}

} // namespace

ReportDirectory::~ReportDirectory()
{
    if (Root >= 0)
        close(Root);
}

bool ReportDirectory::Open(const std::string& Directory, FILE* Errors)
{
    Location = Directory;
    const bool Made = mkdir(Directory.c_str(), FolderMode) == 0;
    if (!Made && errno != EEXIST) {
        fprintf(Errors, "talvorn-history: %s: %s\n", TextEscape::Printable(Directory).c_str(), strerror(errno));
        return false;
    }
    Root = open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Root < 0) {
        fprintf(Errors, "talvorn-history: %s: %s\n", TextEscape::Printable(Directory).c_str(), strerror(errno));
        return false;
    }
    std::string Reason;
    if (!Made && !ReadMarker(&Reason)) {
        // A marker that cannot be used refuses the directory; without a marker, only an empty one
        // is accepted.
        if (!Reason.empty() || !IsEmpty(Root)) {
            fprintf(Errors, "talvorn-history: %s: %s, nothing written: give a new or empty directory\n",
                    TextEscape::Printable(Directory).c_str(),
                    Reason.empty() ? "holds files that are not a report of talvorn-history" : Reason.c_str());
            return false;
        }
    }
    // Marked before any page is written: a report cut short is still known as one.
    const int Failure = Replace(Root, MarkerName, MarkerText(Before));
    if (Failure != 0) {
        fprintf(Errors, "talvorn-history: %s/%s: %s\n", TextEscape::Printable(Directory).c_str(), MarkerName,
                strerror(Failure));
        return false;
    }
    return true;
}

// False with no reason when there is no marker; with one when there is but it cannot be used.
bool ReportDirectory::ReadMarker(std::string* Reason)
{
    const int Fd = openat(Root, MarkerName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0 && errno == ENOENT)
        return false;
    struct stat S;
    // O_NOFOLLOW makes a link at this name fail the open, and the size is checked before a buffer
    // of that size is allocated.
    if (Fd < 0 || fstat(Fd, &S) != 0 || !S_ISREG(S.st_mode) || S.st_size > MaxMarkerBytes) {
        *Reason = std::string(MarkerName) + " is not a marker of talvorn-history";
        if (Fd >= 0)
            close(Fd);
        return false;
    }
    std::string Text(static_cast<size_t>(S.st_size), '\0');
    size_t Got = 0;
    // One read may return less than asked, so this goes on until the buffer is full or the file
    // ends. A file that shrank meanwhile leaves Got short and is refused below.
    for (ssize_t N; Got < Text.size() && (N = read(Fd, &Text[Got], Text.size() - Got)) != 0;) {
        if (N < 0 && errno != EINTR)
            break;
        Got += N > 0 ? static_cast<size_t>(N) : 0;
    }
    close(Fd);
    if (Got != Text.size() || Text.compare(0, strlen(MarkerHeading), MarkerHeading) != 0) {
        *Reason = std::string(MarkerName) + " is not a marker of talvorn-history";
        return false;
    }
    for (size_t At = strlen(MarkerHeading); At < Text.size();) {
        const size_t End = Text.find('\n', At);
        const std::string Name = Text.substr(At, End == std::string::npos ? std::string::npos : End - At);
        // Finish deletes files by these names, so a single bad one refuses the whole marker.
        if (!PlainName(Name)) {
            *Reason = std::string(MarkerName) + " names a file the report does not write";
            return false;
        }
        Before.insert(Name);
        At = End == std::string::npos ? Text.size() : End + 1;
    }
    return true;
}

// The folder of a page, each part opened beneath the last, never through a link.
int ReportDirectory::OpenFolder(const std::string& Name, bool Make, int* Error, std::string* Failing)
{
    // Starts from a copy because each step closes the descriptor it came from, and Root must
    // survive. For "runs/robot-7" it opens runs, then robot-7 beneath it. The caller closes the
    // result.
    int Fd = dup(Root);
    size_t Start = 0;
    while (Fd >= 0 && Start < Name.size()) {
        size_t End = Name.find('/', Start);
        if (End == std::string::npos)
            End = Name.size();
        const std::string Part = Name.substr(Start, End - Start);
        *Failing = Name.substr(0, End);
        // EEXIST is no failure: an earlier page or another thread may have made the folder.
        if (Make && mkdirat(Fd, Part.c_str(), FolderMode) != 0 && errno != EEXIST) {
            *Error = errno;
            close(Fd);
            return -1;
        }
        const int Next = openat(Fd, Part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        *Error = errno;
        // errno was saved first because close may change it.
        close(Fd);
        Fd = Next;
        Start = End + 1;
    }
    // Covers a failed dup, where the loop never ran; it relies on the caller passing Error in as
    // 0.
    if (Fd < 0 && *Error == 0)
        *Error = errno;
    return Fd;
}

bool ReportDirectory::Fail(const std::string& Name, int Error)
{
    // The mutex is not recursive, so callers must not hold Lock here.
    std::lock_guard<std::mutex> Hold(Lock);
    if (Failure.empty())
        Failure = "talvorn-history: " + TextEscape::Printable(Location + "/" + Name) + ": " + strerror(Error) + "\n";
    return false;
}

bool ReportDirectory::Failed() const
{
    std::lock_guard<std::mutex> Hold(Lock);
    return !Failure.empty();
}

bool ReportDirectory::Write(const std::string& Name, const std::string& Content)
{
    if (Failed())
        return false;
    std::string Folder, Base;
    Split(Name, &Folder, &Base);
    int Error = 0;
    std::string Failing;
    const int Fd = OpenFolder(Folder, true, &Error, &Failing);
    if (Fd < 0)
        return Fail(Failing, Error);
    const int Failure = Unchanged(Fd, Base, Content) ? 0 : Replace(Fd, Base, Content);
    close(Fd);
    if (Failure != 0)
        return Fail(Name, Failure);
    // Recorded for unchanged pages as well, since Finish removes earlier pages missing from
    // Written.
    std::lock_guard<std::mutex> Hold(Lock);
    Written.insert(Name);
    return true;
}

bool ReportDirectory::Finish(FILE* Errors)
{
    // Copied without the lock, so every Write must have returned before Finish is called.
    std::set<std::string> Kept = Written;
    if (!Failed()) {
        std::set<std::string> Emptied;
        for (const std::string& Name : Before) {
            if (Written.count(Name) != 0)
                continue;
            std::string Folder, Base;
            Split(Name, &Folder, &Base);
            int Error = 0;
            std::string Failing;
            const int Fd = OpenFolder(Folder, false, &Error, &Failing);
            // A missing folder means the page is already gone. On another error the name stays in
            // the marker, so the next report tries again.
            if (Fd < 0 && Error != ENOENT) {
                Fail(Failing, Error);
                Kept.insert(Name);
                continue;
            }
            if (Fd >= 0 && unlinkat(Fd, Base.c_str(), 0) != 0 && errno != ENOENT) {
                Fail(Name, errno);
                Kept.insert(Name);
            }
            if (Fd >= 0)
                close(Fd);
            // The set sorts "runs" before "runs/robot-7", so the backward walk below reaches the
            // inner folder first.
            if (!Folder.empty())
                Emptied.insert(Folder);
        }
        // Deepest first; a folder that still holds something stays.
        for (auto F = Emptied.rbegin(); F != Emptied.rend(); ++F)
            unlinkat(Root, F->c_str(), AT_REMOVEDIR);
    } else {
        // Cut short: the earlier pages stay, and are still known as the report's.
        Kept.insert(Before.begin(), Before.end());
    }
    const int MarkFailure = Replace(Root, MarkerName, MarkerText(Kept));
    if (MarkFailure != 0)
        Fail(MarkerName, MarkFailure);
    // Taken only now because Fail above locks for itself.
    std::lock_guard<std::mutex> Hold(Lock);
    fputs(Failure.c_str(), Errors);
    return Failure.empty();
}
