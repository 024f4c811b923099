// Placeholder until the controller-board link lands.
#include "FirmWare.h"

FirmWare::FirmWare() : FirmWareConnected(false) {}
FirmWare::~FirmWare() {}
char FirmWare::Init(const char*) { return -2; }
void FirmWare::CloseFirmWare() { FirmWareConnected = false; }
char FirmWare::GetBatteryVoltage_mV(unsigned short*, unsigned short*) { return -1; }
char FirmWare::GetRollPitch(float*, float*) { return -1; }
char FirmWare::GetServoPosition(unsigned short*) { return -1; }
char FirmWare::GetButtonStatus() { return -1; }
char FirmWare::SetServoPosition(unsigned short) { return -1; }
char FirmWare::SetServoSpeed(unsigned short) { return -1; }
char FirmWare::Tracks_Enable() { return -1; }
char FirmWare::Tracks_SetVelocity(short, short) { return -1; }
char FirmWare::Tracks_SetAcceleration(short) { return -1; }
char FirmWare::Tracks_GetPosition(int*, int*) { return -1; }
char FirmWare::Tracks_GetCurrent(int*, int*) { return -1; }
char FirmWare::US_RequestMeasurement(unsigned char) { return -1; }
char FirmWare::US_GetRange(unsigned char, short*) { return -1; }
char FirmWare::US_FullMeasurement(unsigned char, short*) { return -1; }
char FirmWare::SendPacket(unsigned char*, unsigned int) { return -1; }
char FirmWare::CheckFrame(const unsigned char*, unsigned int) { return -1; }
