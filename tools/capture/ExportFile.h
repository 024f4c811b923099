#ifndef EXPORTFILE_H
#define EXPORTFILE_H

#include <climits>
#include <cstddef>

// A file written under a temporary name in its own directory and renamed into
// place by Commit, so that a failed export never leaves a partial file behind.
// Once Commit has returned true the file is durable: its data synced before the
// rename, its directory synced after. Every step is taken relative to the
// directory's descriptor, so a directory replaced by a link meanwhile is not
// followed.
class ExportFile
{
public:
    // Refusing: Commit fails with EEXIST instead of replacing a file of that
    // name (a capture's run directory is new, so a name there is not ours).
    // Replacing is the default. One setting for the process.
    static void Refuse_Existing(bool Refusing);

    ExportFile();
    ~ExportFile();
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    // Each returns true on success; on failure Error() holds the errno and the
    // temporary file is already gone.
    // The file Path, in the directory that Path names (opened here).
    bool Open(const char* Path);
    // The file Name in the directory open at Directory (the caller's, kept open until Commit or Abort).
    bool Open(int Directory, const char* Name);
    bool Write(const void* Data, size_t Size);
    bool Commit();
    void Abort();

    int Error() const { return LastError; }

private:
    bool Fail();
    bool Make_Temporary();
    void Close_Directory();

    int fd;
    int Dir;
    bool OwnsDir;
    int LastError;
    char FinalName[NAME_MAX + 1];
    char TempName[NAME_MAX + 1];
};

#endif
