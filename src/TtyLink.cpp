// Placeholder until the serial port lands.
#include "TtyLink.h"

TimeOut::TimeOut() {}
void TimeOut::InitTimer() {}
unsigned long TimeOut::ElapsedTime_ms() { return 0; }

TtyLink::TtyLink() : fd(-1) {}
TtyLink::~TtyLink() { Close(); }
char TtyLink::Open(const char*, unsigned int) { return -2; }
void TtyLink::Close() { fd = -1; }
char TtyLink::WriteChar(char) { return -1; }
char TtyLink::WriteString(const char*) { return -1; }
char TtyLink::Write(const void*, unsigned int) { return -1; }
char TtyLink::ReadChar(char*, unsigned int) { return -2; }
int TtyLink::ReadString(char*, char, unsigned int, unsigned int) { return -2; }
int TtyLink::Read(void*, unsigned int, unsigned int) { return -2; }
int TtyLink::ReadStringNoTimeOut(char*, char, unsigned int) { return -2; }
