// The walk over the data roots and the records read by the worker pool.
#include "RunHistory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_set>

#include "RunDirectoryName.h"
#include "RunRecordFormat.h"
#include "RunRecordReader.h"
#include "RunPlot.h"
#include "TextEscape.h"
#include "WorkerPool.h"

namespace {

const char ProgramName[] = "talvorn-history";
const size_t RecordsPerTurn = 64;
const char LeavesRoot[] = "leads outside the data root, not followed";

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

// A data root being walked: with Beneath, everything under it is opened through
// its descriptor, so that no link leads out of it.
struct RootDirectory
{
    std::string Top; // its path, without a trailing slash
    int Fd = -1;
    bool Beneath = false;

    // Opens Path, a path under Top (or Top itself), as open(2) would.
    int Open(const std::string& Path, int Flags) const
    {
        if (!Beneath)
            return open(Path.c_str(), Flags | O_CLOEXEC);
        const size_t Skipped = Top == "/" ? 1 : Top.size() + 1;
        const std::string Relative = Path.size() > Top.size() ? Path.substr(Skipped) : ".";
        struct open_how How = {};
        How.flags = static_cast<unsigned long long>(Flags | O_CLOEXEC);
        How.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        return static_cast<int>(syscall(SYS_openat2, Fd, Relative.c_str(), &How, sizeof How));
    }
};

// The reason a path could not be opened under a root.
std::string OpenFailure(int Error, const RootDirectory& Root)
{
    return Root.Beneath && Error == EXDEV ? std::string(LeavesRoot) : std::string(strerror(Error));
}

struct RecordFile
{
    std::string Path;
    size_t Root;
    bool Link; // met as a symbolic link: followed, where it may be
};

// The walk: directories listed, records found.
struct Walk
{
    std::vector<RootDirectory> Roots;
    std::vector<DirectoryNode> Nodes;
    std::unordered_set<DeviceInode, DeviceInodeHash> Visited;
    std::vector<PendingDirectory> Pending;
    std::vector<EntryName> Entries;
    std::vector<RecordFile> Records;
    std::vector<Notice> Notices;

    void Skip(const std::string& Path, const std::string& Reason) { Notices.push_back({Records.size(), Path, Reason}); }
    void List(size_t Root, const std::string& Path, size_t Parent);
};

// One reader's own buffer and results.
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
bool ReadFileInto(RecordReaderState* R, const RootDirectory& Root, const RecordFile& File, size_t* Size)
{
    // Never a device or a pipe: not waited for, never made the controlling terminal.
    const int Fd = Root.Open(File.Path, O_RDONLY | O_NOCTTY | O_NONBLOCK | (File.Link ? 0 : O_NOFOLLOW));
    if (Fd < 0) {
        R->Reason = OpenFailure(errno, Root);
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
    return static_cast<unsigned>(std::min<rlim_t>(Left, WorkerPool::MaxThreads));
}

// Lists one directory whole and closes it before going down, so the depth of the
// tree does not take file descriptors. A directory met again, through a symbolic
// link, is not read twice; one that leads back to its own ancestors is a loop.
void Walk::List(size_t RootIndex, const std::string& Path, size_t Parent)
{
    const RootDirectory& Root = Roots[RootIndex];
    const int Fd = Root.Open(Path, O_RDONLY | O_DIRECTORY);
    DIR* Handle = Fd < 0 ? nullptr : fdopendir(Fd);
    if (Handle == nullptr) {
        Skip(Path, OpenFailure(errno, Root));
        if (Fd >= 0)
            close(Fd);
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
                               TextEscape::Printable(Path.substr(0, Nodes[n].PathLength)) + ")");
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
        const bool Link = E.Type == DT_LNK || E.Type == DT_UNKNOWN;
        mode_t Type = E.Type == DT_DIR ? S_IFDIR : E.Type == DT_REG ? S_IFREG : 0;
        if (Link || (IsRecord && Type == 0)) {
            // Symbolic links are followed: an archive elsewhere is part of the history.
            const int Target = Root.Open(Inner, O_PATH);
            struct stat TargetStatus;
            if (Target < 0 || fstat(Target, &TargetStatus) != 0) {
                Skip(Inner, OpenFailure(errno, Root));
                if (Target >= 0)
                    close(Target);
                continue;
            }
            close(Target);
            Type = TargetStatus.st_mode & S_IFMT;
        }
        if (Type == S_IFDIR)
            Pending.push_back({Inner, Node});
        else if (IsRecord && Type == S_IFREG)
            Records.push_back({Inner, RootIndex, Link});
        else if (IsRecord)
            Skip(Inner, "not a regular file");
    }
    // Taken from the back: in name order.
    std::reverse(Pending.begin() + static_cast<long>(FirstPending), Pending.end());
}

// The robot a path's run directory names, when it is one: the record's directory,
// or the directory itself.
bool RobotOfPath(const std::string& Path, int* Robot)
{
    std::string Directory = Path;
    const std::string Record = std::string("/") + RecordFormat::FileName;
    if (Directory.size() > Record.size() && Directory.compare(Directory.size() - Record.size(), Record.size(), Record) == 0)
        Directory.erase(Directory.size() - Record.size());
    const size_t Slash = Directory.rfind('/');
    RunDirectoryName::Parts Parts;
    if (!RunDirectoryName::Parse(Directory.c_str() + (Slash == std::string::npos ? 0 : Slash + 1), &Parts))
        return false;
    *Robot = Parts.Robot;
    return true;
}

} // namespace

bool RunHistory::Load(const char* Root, FILE* Errors)
{
    return Load(std::vector<std::string>{Root}, false, Errors);
}

bool RunHistory::Load(const std::vector<std::string>& Roots, bool Beneath, FILE* Errors)
{
    Loaded.clear();
    NotRead.clear();
    Records = 0;
    Walk W;
    std::vector<Notice> RootNotices;
    for (const std::string& Given : Roots) {
        RootDirectory Root;
        Root.Top = Given;
        while (Root.Top.size() > 1 && Root.Top.back() == '/')
            Root.Top.pop_back();
        Root.Beneath = Beneath;
        Root.Fd = open(Root.Top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (Root.Fd < 0) {
            const int Failure = errno;
            fprintf(Errors, "%s: %s: %s\n", ProgramName, TextEscape::Printable(Given).c_str(), strerror(Failure));
            NotRead.push_back({Given, strerror(Failure)});
            continue;
        }
        W.Roots.push_back(Root);
        W.Pending.push_back({Root.Top, NoParent});
        while (!W.Pending.empty()) {
            const PendingDirectory Next = std::move(W.Pending.back());
            W.Pending.pop_back();
            W.List(W.Roots.size() - 1, Next.Path, Next.Parent);
        }
    }
    const bool Walked = !W.Roots.empty();
    W.Entries = std::vector<EntryName>();
    W.Pending = std::vector<PendingDirectory>();

    const unsigned Readers = WorkerPool::Threads(W.Records.size() / RecordsPerTurn + 1, FreeDescriptors());
    std::vector<RecordReaderState> States(Readers);
    WorkerPool::Run(W.Records.size(), RecordsPerTurn, Readers, [&](unsigned Worker, size_t i) {
        RecordReaderState* R = &States[Worker];
        RecordFile& File = W.Records[i];
        size_t Size = 0;
        RunSummary Run;
        if (!ReadFileInto(R, W.Roots[File.Root], File, &Size) ||
            !RunRecordReader::Read(R->Buffer.data(), Size, &Run, &R->Reason)) {
            R->Notices.push_back({i, File.Path, R->Reason});
            return;
        }
        R->Read++;
        Run.Path = std::move(File.Path);
        R->Runs.push_back(std::move(Run));
    });
    for (RootDirectory& Root : W.Roots)
        close(Root.Fd);

    W.Records = std::vector<RecordFile>();
    size_t Kept = 0;
    for (const RecordReaderState& S : States)
        Kept += S.Runs.size();
    Loaded.reserve(Kept);
    for (RecordReaderState& S : States) {
        Records += S.Read;
        W.Notices.insert(W.Notices.end(), std::make_move_iterator(S.Notices.begin()),
                         std::make_move_iterator(S.Notices.end()));
        Loaded.insert(Loaded.end(), std::make_move_iterator(S.Runs.begin()), std::make_move_iterator(S.Runs.end()));
        S = RecordReaderState();
    }
    // In the walk's order: a directory's notice before the records found after it.
    std::stable_sort(W.Notices.begin(), W.Notices.end(),
                     [](const Notice& A, const Notice& B) { return A.Order < B.Order; });
    for (const Notice& N : W.Notices) {
        fprintf(Errors, "%s: %s: %s, skipped\n", ProgramName, TextEscape::Printable(N.Path).c_str(), N.Reason.c_str());
        UnreadRecord U;
        U.Path = N.Path;
        U.Reason = N.Reason;
        U.RobotKnown = RobotOfPath(N.Path, &U.Robot);
        NotRead.push_back(std::move(U));
    }
    // Oldest first; runs of no known time before them, by path.
    std::sort(Loaded.begin(), Loaded.end(), FleetModel::Earlier);
    return Walked;
}

std::vector<RobotSummary> RunHistory::Robots() const
{
    // Unknown robots after the known ones.
    std::map<std::pair<bool, int>, RobotSummary> ByRobot;
    for (const RunSummary& Run : Loaded) {
        RobotSummary& S = ByRobot[{!Run.RobotKnown, Run.RobotKnown ? Run.Robot : 0}];
        S.RobotKnown = Run.RobotKnown;
        S.Robot = Run.Robot;
        S.Runs++;
        S.Failed += Run.Verdict == RecordFormat::VerdictFail;
        S.Aborted += Run.Verdict == RecordFormat::VerdictAborted;
        S.Last = &Run; // oldest first: the last one seen is the latest
        if (std::isfinite(Run.BatteryElectronics_V))
            S.BatteryElectronics_V = Run.BatteryElectronics_V;
        if (std::isfinite(Run.BatteryPower_V))
            S.BatteryPower_V = Run.BatteryPower_V;
    }
    std::vector<RobotSummary> Robots;
    for (const auto& Entry : ByRobot)
        Robots.push_back(Entry.second);
    return Robots;
}
