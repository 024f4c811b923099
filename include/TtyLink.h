#ifndef TTYLINK_H
#define TTYLINK_H

#include <sys/time.h>

// Millisecond stopwatch on the wall clock, used by every timed read.
class TimeOut
{
public:
    TimeOut();
    void InitTimer();
    unsigned long ElapsedTime_ms();

private:
    timeval PreviousTime;
};

// Raw serial port with busy-polling, millisecond time-outs.
class TtyLink
{
public:
    TtyLink();
    ~TtyLink();
    TtyLink(const TtyLink&) = delete; // owns its descriptor
    TtyLink& operator=(const TtyLink&) = delete;

    char Open(const char* Device, unsigned int Bauds);
    void Close();

    char WriteChar(char Byte);
    char WriteString(const char* String);
    char Write(const void* Buffer, unsigned int NbBytes);

    // TimeOut_ms for a read that waits for ever.
    static constexpr unsigned int NoTimeOut_ms = 0;

    char ReadChar(char* pByte, unsigned int TimeOut_ms);
    int ReadString(char* String, char FinalChar, unsigned int MaxNbBytes, unsigned int TimeOut_ms);
    int Read(void* Buffer, unsigned int MaxNbBytes, unsigned int TimeOut_ms);

private:
    int ReadStringNoTimeOut(char* String, char FinalChar, unsigned int MaxNbBytes);

    int fd;
};

#endif
