// The walk over a data root, the records read by a few threads, and the escaping of
// what is shown.
#include "RunHistory.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_set>

namespace {

const char ProgramName[] = "talvorn-history";
// Records are parsed by a few threads while the walk only lists directories.
const unsigned MaxReaders = 4;
const size_t RecordsPerTurn = 64;

struct DirectoryNode
{
    dev_t Device;
    ino_t Inode;
    size_t Parent;     // index in the nodes, NoParent for the root
    size_t PathLength; // its path is this much of the path of any directory below it
};
const size_t NoParent = static_cast<size_t>(-1);

struct PendingDirectory
{
    std::string Path;
    size_t Parent; // the node it was found in
};

struct EntryName
{
    std::string Name;
    unsigned char Type;
};

struct DeviceInode
{
    dev_t Device;
    ino_t Inode;
    bool operator==(const DeviceInode& Other) const { return Device == Other.Device && Inode == Other.Inode; }
};
struct DeviceInodeHash
{
    size_t operator()(const DeviceInode& D) const { return std::hash<unsigned long long>()(D.Inode * 31 + D.Device); }
};

// What was not read, in the order the walk met it: Order is the number of records
// found before.
struct Notice
{
    size_t Order;
    std::string Path;
    std::string Reason;
};

// The walk: directories listed, records found.
struct Walk
{
    std::vector<DirectoryNode> Nodes;
    std::unordered_set<DeviceInode, DeviceInodeHash> Visited;
    std::vector<PendingDirectory> Pending;
    std::vector<EntryName> Entries;
    std::vector<std::string> Records;
    std::vector<Notice> Notices;

    void Skip(const std::string& Path, const std::string& Reason) { Notices.push_back({Records.size(), Path, Reason}); }
    void List(const std::string& Path, size_t Parent);
};

// One reader thread's own buffer and results.
struct RecordReaderState
{
    std::vector<char> Buffer;
    std::string Reason;
    std::vector<RunSummary> Runs;
    std::vector<Notice> Notices;
    size_t Read = 0;
};

// One read of the whole file into the reused buffer, after its size was checked;
// a file that grows meanwhile is caught by asking for a byte more than its size.
bool ReadFileInto(RecordReaderState* R, const std::string& Path, size_t* Size)
{
    const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (Fd < 0) {
        R->Reason = strerror(errno);
        return false;
    }
    struct stat Status;
    bool Good = fstat(Fd, &Status) == 0;
    if (!Good) {
        R->Reason = strerror(errno);
    } else if (!S_ISREG(Status.st_mode)) {
        R->Reason = "not a regular file";
        Good = false;
    }
    const size_t Limit = static_cast<size_t>(RecordFormat::MaxFileBytes);
    const auto TooLarge = [&] {
        R->Reason = "larger than " + std::to_string(RecordFormat::MaxFileBytes) + " bytes, not read";
        return false;
    };
    if (Good && Status.st_size > RecordFormat::MaxFileBytes)
        Good = TooLarge();
    size_t Done = 0;
    size_t Wanted = static_cast<size_t>(Status.st_size) + 1;
    if (Good && R->Buffer.size() < Limit + 1)
        R->Buffer.resize(Limit + 1);
    while (Good) {
        const ssize_t n = read(Fd, R->Buffer.data() + Done, Wanted - Done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            R->Reason = strerror(errno);
            Good = false;
        } else if (n == 0) {
            break;
        } else if ((Done += static_cast<size_t>(n)) > Limit) {
            Good = TooLarge();
        } else if (Done == static_cast<size_t>(Status.st_size)) {
            break; // where fstat said it ends
        } else if (Done == Wanted) {
            Wanted = Limit + 1; // it grew: on to the limit
        }
    }
    close(Fd);
    *Size = Done;
    return Good;
}

// Each reader holds one descriptor at a time: no more readers than descriptors left
// under the limit, so that a low limit costs time, not records.
unsigned FreeDescriptors()
{
    struct rlimit Limit;
    const int Lowest = dup(STDIN_FILENO);
    if (Lowest < 0 || getrlimit(RLIMIT_NOFILE, &Limit) != 0) {
        if (Lowest >= 0)
            close(Lowest);
        return 1;
    }
    close(Lowest);
    const rlim_t Left = Limit.rlim_cur > static_cast<rlim_t>(Lowest) ? Limit.rlim_cur - Lowest : 0;
    return static_cast<unsigned>(std::min<rlim_t>(Left, MaxReaders));
}

// What the reader threads share: the records, in the walk's order, and the next turn.
struct ReadingWork
{
    std::vector<std::string>* Paths;
    std::atomic<size_t> Next;
    const RunFilter* Filter;
};

struct ReaderThread
{
    ReadingWork* Work;
    RecordReaderState State;
    pthread_t Thread;
    bool Started = false;
};

// Takes turns of records from the shared counter until none is left.
void ReadRecords(ReadingWork* Work, RecordReaderState* R)
{
    std::vector<std::string>* Paths = Work->Paths;
    std::atomic<size_t>* Next = &Work->Next;
    const RunFilter* Filter = Work->Filter;
    RunSummary Run;
    for (;;) {
        const size_t First = Next->fetch_add(RecordsPerTurn);
        if (First >= Paths->size())
            return;
        const size_t End = std::min(Paths->size(), First + RecordsPerTurn);
        for (size_t i = First; i < End; i++) {
            std::string& Path = (*Paths)[i];
            size_t Size = 0;
            if (!ReadFileInto(R, Path, &Size) || !RunHistory::ReadRecord(R->Buffer.data(), Size, &Run, &R->Reason)) {
                R->Notices.push_back({i, Path, R->Reason});
                continue;
            }
            R->Read++;
            if (!Filter->Matches(Run))
                continue;
            Run.Path = std::move(Path);
            R->Runs.push_back(std::move(Run));
        }
    }
}

void* ReaderMain(void* Reader)
{
    ReaderThread* T = static_cast<ReaderThread*>(Reader);
    ReadRecords(T->Work, &T->State);
    return nullptr;
}

// Lists one directory whole and closes it before going down, so the depth of the
// tree does not take file descriptors. A directory met again, through a symbolic
// link, is not read twice; one that leads back to its own ancestors is a loop.
void Walk::List(const std::string& Path, size_t Parent)
{
    DIR* Handle = opendir(Path.c_str());
    if (Handle == nullptr) {
        Skip(Path, strerror(errno));
        return;
    }
    struct stat Status;
    if (fstat(dirfd(Handle), &Status) != 0) {
        Skip(Path, strerror(errno));
        closedir(Handle);
        return;
    }
    if (!Visited.insert({Status.st_dev, Status.st_ino}).second) {
        for (size_t n = Parent; n != NoParent; n = Nodes[n].Parent)
            if (Nodes[n].Device == Status.st_dev && Nodes[n].Inode == Status.st_ino) {
                Skip(Path, std::string(strerror(ELOOP)) + " (it leads back to " +
                               RunHistory::Printable(Path.substr(0, Nodes[n].PathLength)) + ")");
                break;
            }
        closedir(Handle);
        return;
    }
    const size_t Node = Nodes.size();
    Nodes.push_back({Status.st_dev, Status.st_ino, Parent, Path.size()});

    Entries.clear();
    for (;;) {
        errno = 0;
        const struct dirent* Entry = readdir(Handle);
        if (Entry == nullptr)
            break;
        if (strcmp(Entry->d_name, ".") != 0 && strcmp(Entry->d_name, "..") != 0)
            Entries.push_back({Entry->d_name, Entry->d_type});
    }
    const int ListError = errno;
    closedir(Handle);
    if (ListError != 0)
        Skip(Path, std::string(strerror(ListError)) + " while listing it, the rest of it");
    std::sort(Entries.begin(), Entries.end(), [](const EntryName& A, const EntryName& B) { return A.Name < B.Name; });

    const std::string Prefix = Path == "/" ? Path : Path + "/";
    const size_t FirstPending = Pending.size();
    for (const EntryName& E : Entries) {
        const bool IsRecord = E.Name == RecordFormat::FileName;
        if (E.Type != DT_DIR && E.Type != DT_LNK && E.Type != DT_UNKNOWN && !IsRecord)
            continue;
        const std::string Inner = Prefix + E.Name;
        bool Directory = E.Type == DT_DIR;
        if (E.Type == DT_LNK || E.Type == DT_UNKNOWN) {
            // Symbolic links are followed: an archive elsewhere is part of the history.
            struct stat Target;
            if (stat(Inner.c_str(), &Target) != 0) {
                Skip(Inner, strerror(errno));
                continue;
            }
            Directory = S_ISDIR(Target.st_mode);
        }
        if (Directory)
            Pending.push_back({Inner, Node});
        else if (IsRecord)
            Records.push_back(Inner);
    }
    // Taken from the back: in name order.
    std::reverse(Pending.begin() + static_cast<long>(FirstPending), Pending.end());
}

} // namespace

bool RunHistory::Load(const char* Root, FILE* Errors)
{
    return Load(Root, RunFilter(), Errors);
}

bool RunHistory::Load(const char* Root, const RunFilter& Filter, FILE* Errors)
{
    Loaded.clear();
    Skipped = 0;
    Records = 0;
    struct stat Status;
    const int Failure = stat(Root, &Status) != 0 ? errno : !S_ISDIR(Status.st_mode) ? ENOTDIR : 0;
    if (Failure != 0) {
        Skipped++;
        fprintf(Errors, "%s: %s: %s\n", ProgramName, Printable(Root).c_str(), strerror(Failure));
        return false;
    }
    Walk W;
    std::string Top = Root;
    while (Top.size() > 1 && Top.back() == '/')
        Top.pop_back();
    W.Pending.push_back({Top, NoParent});
    while (!W.Pending.empty()) {
        const PendingDirectory Next = std::move(W.Pending.back());
        W.Pending.pop_back();
        W.List(Next.Path, Next.Parent);
    }
    W.Entries = std::vector<EntryName>();
    W.Pending = std::vector<PendingDirectory>();

    const unsigned Readers = std::max(1u, std::min({MaxReaders, std::max(1u, std::thread::hardware_concurrency()), FreeDescriptors(),
                                                    static_cast<unsigned>(W.Records.size() / RecordsPerTurn + 1)}));
    ReadingWork Work;
    Work.Paths = &W.Records;
    Work.Next = 0;
    Work.Filter = &Filter;
    // A thread that cannot be started leaves its share to the others.
    std::vector<ReaderThread> Threads(Readers);
    for (unsigned t = 1; t < Readers; t++) {
        Threads[t].Work = &Work;
        Threads[t].Started = pthread_create(&Threads[t].Thread, nullptr, ReaderMain, &Threads[t]) == 0;
    }
    ReadRecords(&Work, &Threads[0].State);
    for (ReaderThread& T : Threads)
        if (T.Started)
            pthread_join(T.Thread, nullptr);

    W.Records = std::vector<std::string>();
    size_t Kept = 0;
    for (const ReaderThread& T : Threads)
        Kept += T.State.Runs.size();
    Loaded.reserve(Kept);
    for (ReaderThread& T : Threads) {
        RecordReaderState& S = T.State;
        Records += S.Read;
        W.Notices.insert(W.Notices.end(), std::make_move_iterator(S.Notices.begin()),
                         std::make_move_iterator(S.Notices.end()));
        Loaded.insert(Loaded.end(), std::make_move_iterator(S.Runs.begin()), std::make_move_iterator(S.Runs.end()));
        S = RecordReaderState();
    }
    // In the walk's order: a directory's notice before the records found after it.
    std::stable_sort(W.Notices.begin(), W.Notices.end(),
                     [](const Notice& A, const Notice& B) { return A.Order < B.Order; });
    for (const Notice& N : W.Notices)
        fprintf(Errors, "%s: %s: %s, skipped\n", ProgramName, Printable(N.Path).c_str(), N.Reason.c_str());
    Skipped = W.Notices.size();

    // Oldest first; runs of no known time before them, by path.
    std::sort(Loaded.begin(), Loaded.end(), [](const RunSummary& A, const RunSummary& B) {
        if (A.StartKnown != B.StartKnown)
            return !A.StartKnown;
        if (A.StartKnown && A.StartUtc != B.StartUtc)
            return A.StartUtc < B.StartUtc;
        return A.Path < B.Path;
    });
    if (Filter.Last != 0 && Loaded.size() > Filter.Last)
        Loaded.erase(Loaded.begin(), Loaded.end() - static_cast<long>(Filter.Last));
    return true;
}

bool RunFilter::Matches(const RunSummary& Run) const
{
    if (!Robots.empty() && (!Run.RobotKnown || std::find(Robots.begin(), Robots.end(), Run.Robot) == Robots.end()))
        return false;
    if (!Verdicts.empty() && std::find(Verdicts.begin(), Verdicts.end(), Run.Verdict) == Verdicts.end())
        return false;
    if ((HasSince || HasUntil) && !Run.StartKnown)
        return false;
    return (!HasSince || Run.StartUtc >= Since) && (!HasUntil || Run.StartUtc <= Until);
}

// ---- Strings shown to a person.

namespace {

// The length of the well-formed UTF-8 sequence at Text (at most Left bytes), and its
// code point; 0 when the bytes are not one.
size_t Utf8At(const unsigned char* Text, size_t Left, unsigned* Point)
{
    const unsigned char Lead = Text[0];
    size_t Length;
    unsigned Min;
    if (Lead >= 0xc2 && Lead <= 0xdf) {
        Length = 2;
        Min = 0x80;
        *Point = Lead & 0x1fu;
    } else if (Lead >= 0xe0 && Lead <= 0xef) {
        Length = 3;
        Min = 0x800;
        *Point = Lead & 0x0fu;
    } else if (Lead >= 0xf0 && Lead <= 0xf4) {
        Length = 4;
        Min = 0x10000;
        *Point = Lead & 0x07u;
    } else {
        return 0;
    }
    if (Left < Length)
        return 0;
    for (size_t i = 1; i < Length; i++) {
        if ((Text[i] & 0xc0) != 0x80)
            return 0;
        *Point = (*Point << 6) | (Text[i] & 0x3fu);
    }
    if (*Point < Min || *Point > 0x10ffff || (*Point >= 0xd800 && *Point <= 0xdfff))
        return 0;
    return Length;
}

// Code points that steer a terminal or the direction of the text around them.
bool Steering(unsigned Point)
{
    return (Point >= 0x80 && Point <= 0x9f) || (Point >= 0x202a && Point <= 0x202e) ||
           (Point >= 0x2066 && Point <= 0x2069);
}

} // namespace

void RunHistory::AppendEscaped(std::string* Out, const std::string& Text, Escaping Form)
{
    const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(Text.data());
    const size_t Size = Text.size();
    const bool Json = Form == Escaping::Json;
    char Escape[16];
    for (size_t i = 0; i < Size;) {
        const unsigned char C = Bytes[i];
        if (C == '\\' || (Json && C == '"')) {
            Out->push_back('\\');
            Out->push_back(static_cast<char>(C));
            i++;
            continue;
        }
        if (C >= 0x20 && C < 0x7f) {
            Out->push_back(static_cast<char>(C));
            i++;
            continue;
        }
        unsigned Point = C;
        const size_t Length = C >= 0x80 ? Utf8At(Bytes + i, Size - i, &Point) : 1;
        if (Length == 0) {
            // JSON cannot carry a byte that is not UTF-8: it stands for one.
            if (Json)
                Out->append("\\ufffd");
            else {
                snprintf(Escape, sizeof Escape, "\\x%02x", C);
                Out->append(Escape);
            }
            i++;
        } else if (Point < 0x20 || Point == 0x7f || Steering(Point)) {
            snprintf(Escape, sizeof Escape, Json || Point > 0x7f ? "\\u%04x" : "\\x%02x", Point);
            Out->append(Escape);
            i += Length;
        } else {
            Out->append(Text, i, Length);
            i += Length;
        }
    }
}

void RunHistory::AppendPrintable(std::string* Out, const std::string& Text)
{
    AppendEscaped(Out, Text, Escaping::Terminal);
}

std::string RunHistory::Printable(const std::string& Text)
{
    std::string Out;
    AppendPrintable(&Out, Text);
    return Out;
}
