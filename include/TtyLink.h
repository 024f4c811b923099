#ifndef TTYLINK_H
#define TTYLINK_H

#include <signal.h>

// Raw serial port with millisecond time-outs; every wait blocks (SerialWait).
class TtyLink
{
public:
    TtyLink();
    ~TtyLink();
    TtyLink(const TtyLink&) = delete; // owns its descriptor
    TtyLink& operator=(const TtyLink&) = delete;

    // While *Flag is set, every wait ends at once as a time-out (null: none).
    void Set_StopFlag(const volatile sig_atomic_t* Flag);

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
    const volatile sig_atomic_t* StopFlag;
};

#endif
