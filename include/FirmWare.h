#ifndef FIRMWARE_H
#define FIRMWARE_H

#include "TtyLink.h"

// Host side of the controller board's packet protocol.
class FirmWare
{
public:
    FirmWare();
    ~FirmWare();
    FirmWare(const FirmWare&) = delete; // owns the port's descriptor
    FirmWare& operator=(const FirmWare&) = delete;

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

    char SendPacket(unsigned char* Buffer, unsigned int Size);
    char CheckFrame(const unsigned char* Buffer, unsigned int NbBytes);
    char Transaction(unsigned char* Buffer, unsigned int PayloadSize, unsigned int ReplySize);
    char StatusCommand(unsigned char* Buffer, unsigned int PayloadSize, unsigned int ReplySize, unsigned int Statuses,
                       unsigned char Accepted);
    char ReadTrackValues(unsigned char Opcode, int* Left, int* Right);

    TtyLink Firmware;
    bool FirmWareConnected;
};

#endif
