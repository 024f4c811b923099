#ifndef FIRMWARE_INSPECTOR_H
#define FIRMWARE_INSPECTOR_H

#include "FirmWare.h"

// Opens the link's port as Init does, without waiting for a greeting, so
// command tests need not pay the connection time.
struct FirmWareInspector
{
    static char OpenPort(FirmWare& Link, const char* Device) { return Link.Firmware.Open(Device, 115200); }
};

#endif
