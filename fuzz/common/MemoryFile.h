#ifndef FUZZ_MEMORY_FILE_H
#define FUZZ_MEMORY_FILE_H

#include <stddef.h>
#include <stdint.h>

// One file in memory (a memfd) that readers taking a path open by its /proc
// name: each input replaces its whole content.
class MemoryFile
{
public:
    explicit MemoryFile(const char* Name);
    void Hold(const uint8_t* Data, size_t Size);
    const char* Path() const { return Name; }

private:
    int Fd;
    char Name[64];
};

#endif
