/*
 * Makes, fills, reads and removes the files of a test. TempDirectory is a thin owner over the free
 * functions: its constructor makes a unique root, its methods work on paths below it, and its
 * destructor hands the root to RemoveTree. That function walks the tree twice a pass, first to
 * open up directories, then to delete from the bottom up.
 */
#include "TestFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace TestHarness {

namespace {

const int WalkDescriptors = 32;
const int RemovePasses = 3;

// A directory the test made unwritable or unreadable still has to be emptied.
int OpenUp(const char* Path, const struct stat* Info, int Kind, FTW*)
{
    // Adds the owner's rights to those there: 0555 becomes 0755, and 0 becomes 0700.
    if (Kind == FTW_D || Kind == FTW_DNR)
        chmod(Path, (Info->st_mode & 07777) | S_IRWXU);
    return 0;
}

// nftw passes no argument of the caller's to its callback, so the outcome travels through this;
// one per thread keeps parallel removals apart.
thread_local bool RemoveFailed;

// Goes on after a failure: whatever can go, goes.
int RemoveEntry(const char* Path, const struct stat*, int Kind, FTW*)
{
    // The depth-first walk reports a directory after its contents, when rmdir can succeed. A
    // symbolic link is unlinked itself, not its target.
    const int Result = Kind == FTW_DP ? rmdir(Path) : unlink(Path);
    if (Result != 0 && errno != ENOENT)
        RemoveFailed = true;
    return 0;
}

bool WriteAll(int Fd, const std::string& Bytes)
{
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t Put = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
        if (Put < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, or the loop might never end.
        if (Put <= 0)
            return false;
        Done += static_cast<size_t>(Put);
    }
    return true;
}

} // namespace

TempDirectory::TempDirectory(const std::string& Prefix)
{
    const char* Base = getenv("TMPDIR");
    std::string Template = std::string(Base != nullptr && *Base != '\0' ? Base : "/tmp") + "/" + Prefix + ".XXXXXX";
    // mkdtemp fills in the X's in place. After a throw no destructor runs, so RemoveTree never
    // sees an empty Root.
    if (mkdtemp(&Template[0]) == nullptr)
        throw std::runtime_error("cannot make a directory from " + Template + ": " + strerror(errno));
    Root = Template;
}

TempDirectory::~TempDirectory()
{
    RemoveTree(Root);
}

bool TempDirectory::WriteFile(const std::string& RelativePath, const std::string& Content) const
{
    return TestHarness::WriteFile(File(RelativePath), Content);
}

bool TempDirectory::MakeDirectory(const std::string& RelativePath) const
{
    return mkdir(File(RelativePath).c_str(), 0755) == 0;
}

bool ReadFile(const std::string& Path, std::string* Bytes)
{
    Bytes->clear();
    const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0)
        return false;
    char Chunk[65536];
    ssize_t Got;
    while ((Got = read(Fd, Chunk, sizeof Chunk)) != 0) {
        // Reads to the end without asking for a size, which /proc files give as 0.
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got < 0)
            break;
        Bytes->append(Chunk, static_cast<size_t>(Got));
    }
    close(Fd);
    if (Got < 0)
        Bytes->clear();
    return Got == 0;
}

std::string ReadFile(const std::string& Path)
{
    std::string Bytes;
    ReadFile(Path, &Bytes);
    return Bytes;
}

bool WriteFile(const std::string& Path, const std::string& Bytes)
{
    const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Fd < 0)
        return false;
    const bool Written = WriteAll(Fd, Bytes);
    // close comes first in the condition so that it also runs after a failed write.
    return close(Fd) == 0 && Written;
}

bool RemoveTree(const std::string& Path)
{
    struct stat Info;
    // A path that is already missing counts as removed.
    if (lstat(Path.c_str(), &Info) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(Info.st_mode))
        return unlink(Path.c_str()) == 0;
    // An unreadable directory inside an unreadable one opens up one pass later.
    for (int Pass = 0; Pass < RemovePasses && lstat(Path.c_str(), &Info) == 0; ++Pass) {
        nftw(Path.c_str(), OpenUp, WalkDescriptors, FTW_PHYS | FTW_MOUNT);
        RemoveFailed = false;
        if (nftw(Path.c_str(), RemoveEntry, WalkDescriptors, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0 && !RemoveFailed)
            return true;
    }
    return lstat(Path.c_str(), &Info) != 0 && errno == ENOENT;
}

} // namespace TestHarness
