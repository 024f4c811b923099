#ifndef FUZZ_SCRIPTED_LINE_H
#define FUZZ_SCRIPTED_LINE_H

#include <stddef.h>

// A pseudo-terminal whose far end is played from the fuzz input. Each request
// the host finishes writing is answered at once with the next scripted reply,
// and the host's write returns only when the host can read the whole reply:
// no reply is ever late, whatever the load of the machine.
//
// The host's writes reach it through the linker's --wrap=write.
class ScriptedLine
{
public:
    enum Framing
    {
        BoardFrames, // FF FF LEN payload checksum
        TextLines,   // ended by LF
    };

    explicit ScriptedLine(Framing RequestFraming);
    ~ScriptedLine();
    ScriptedLine(const ScriptedLine&) = delete;
    ScriptedLine& operator=(const ScriptedLine&) = delete;

    const char* Path() const { return Slave; }

    // Empties both directions and the script.
    void Reset();
    // Queues the answer to the next request; the bytes must outlive the run.
    void Script(const unsigned char* Reply, size_t Size);
    // Sends at once, and returns once the host can read it all.
    void Deliver(const unsigned char* Bytes, size_t Size);
    // Requests answered with nothing: the script had run out.
    unsigned Unanswered() const { return Silent; }

    void HostWrote(int Fd, const void* Bytes, size_t Count);

private:
    struct Reply
    {
        const unsigned char* Bytes;
        size_t Size;
    };
    static const unsigned MaxReplies = 512;

    int Waiting() const;
    bool IsSlave(int Fd) const;
    void DiscardHostBytes();
    bool RequestEnds(unsigned char Byte);

    Framing RequestFraming;
    int Master = -1;
    int Keeper = -1; // keeps the line alive while the host has it closed
    unsigned long SlaveDevice = 0;
    char Slave[128] = {};
    Reply Replies[MaxReplies];
    unsigned NbReplies = 0;
    unsigned NextReply = 0;
    unsigned Silent = 0;
    unsigned RequestBytes = 0;
    unsigned RequestLen = 0;
};

#endif
