#ifndef FIRMWARE_H
#define FIRMWARE_H

#include "TtyLink.h"

// Host side of the controller board's packet protocol.
class FirmWare
{
public:
    // How long a command waits for the board's reply.
    static constexpr unsigned int ReplyTimeOut_ms = 1000;

    FirmWare();
    ~FirmWare();
    FirmWare(const FirmWare&) = delete; // owns the port's descriptor
    FirmWare& operator=(const FirmWare&) = delete;

    // While *Flag is set, every wait on the board ends at once and its
    // command fails as on a time-out (null: no flag).
    void Set_StopFlag(const volatile sig_atomic_t* Flag);

    char Init(const char* Device);
    void CloseFirmWare();

    char GetBatteryVoltage_mV(unsigned short* BatteryElec, unsigned short* BatteryPower);
    char GetRollPitch(float* Roll, float* Pitch);
    char GetServoPosition(unsigned short* Position);
    char GetButtonStatus();
    char SetServoPosition(unsigned short Position);
    char SetServoSpeed(unsigned short Speed);
    char Tracks_Enable();
    char Tracks_SetVelocity(short Left, short Right);
    char Tracks_SetAcceleration(short Acc);
    char Tracks_GetPosition(int* LeftPos, int* RightPos);
    char Tracks_GetCurrent(int* LeftCurrent, int* RightCurrent);
    char US_RequestMeasurement(unsigned char US_ID);
    char US_GetRange(unsigned char US_ID, short* Range);
    char US_FullMeasurement(unsigned char US_ID, short* Range);

private:
    friend struct FirmWareInspector; // tests open the port without a greeting

    // One row of the command set: the opcode, LEN of the request payload
    // (opcode and arguments), the N reply bytes read, and how many status
    // bytes open the reply's payload, each of which must hold Accepted.
    struct Command
    {
        unsigned char Opcode;
        unsigned int Len;
        unsigned int N;
        unsigned int Statuses;
        unsigned char Accepted;
    };
    static const Command Commands[];

    char SendPacket(unsigned char* Buffer, unsigned int Size);
    char CheckFrame(const unsigned char* Buffer, unsigned int NbBytes);
    // Drain, request, reply and status tests of one command. Buffer holds the
    // arguments after the opcode place on entry, the reply on return.
    char Exchange(const Command& Entry, unsigned char* Buffer);
    char ReadTrackValues(const Command& Entry, int* Left, int* Right);

    TtyLink Firmware;
    bool FirmWareConnected;
    const volatile sig_atomic_t* StopFlag;
};

#endif
