#ifndef FUZZ_FIRMWARE_REACH_H
#define FUZZ_FIRMWARE_REACH_H

#include "FirmWare.h"

// Opens the port without the connection wait, and reaches the frame check.
struct FirmWareInspector
{
    static char OpenPort(FirmWare& Link, const char* Device) { return Link.Firmware.Open(Device, 115200); }
    static char CheckFrame(FirmWare& Link, const unsigned char* Buffer, unsigned int NbBytes)
    {
        return Link.CheckFrame(Buffer, NbBytes);
    }
};

#endif
