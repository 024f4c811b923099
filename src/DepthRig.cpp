// Camera driver. Streams and capture are placeholders until they land; the
// tilt motor and LED below are complete.
#include "DepthRig.h"

#include <unistd.h>

namespace {
const uint16_t MotorVendorId = 0x045E;
const uint16_t MotorProductId = 0x02B0;
const uint8_t VendorOut = 0x40;
const uint8_t VendorIn = 0xC0;
const uint8_t RequestSetLed = 0x06;
const uint8_t RequestSetTilt = 0x31;
const uint8_t RequestReadState = 0x32;
const int StateSize = 10;
const int StateTiltByte = 8;
const int StateStatusByte = 9;
const unsigned int NoTimeOut = 0;
const double TiltLimit_deg = 31.0;
const int TiltWaitPasses = 10000;
const useconds_t TiltWaitSleep_us = 1000;
const char MoveDone = 0;
const char MoveFailed = 1;
}

DepthRig::DepthRig()
    : pDepth(nullptr), pImage(nullptr), DepthWidth(0), DepthHeight(0), ImageWidth(0), ImageHeight(0),
      NbPointCloud(0), pContext(nullptr), hScriptNode(nullptr), pDepthMD(nullptr), pImageMD(nullptr),
      hDepth(nullptr), hImage(nullptr), KinectConnected(false), devs(nullptr), dev(nullptr)
{
}

DepthRig::~DepthRig() {}
char DepthRig::Init(const char*) { return -2; }
void DepthRig::Close() {}
char DepthRig::Acquire() { return -1; }
void DepthRig::ConvertToCloud() {}
char DepthRig::SaveImage(const char*) { return -1; }
char DepthRig::SaveDepth(const char*) { return -3; }
char DepthRig::SaveCloud(const char*) { return -3; }

int DepthRig::OpenAuxDevice()
{
    dev = nullptr;
    devs = nullptr;
    if (libusb_init(nullptr) != 0)
        return -1;
    ssize_t Count = libusb_get_device_list(nullptr, &devs);
    if (Count < 0)
        return -2;
    for (ssize_t i = 0; i < Count; i++) {
        libusb_device_descriptor Desc;
        if (libusb_get_device_descriptor(devs[i], &Desc) < 0)
            continue;
        if (Desc.idVendor != MotorVendorId || Desc.idProduct != MotorProductId)
            continue;
        if (libusb_open(devs[i], &dev) != 0 || dev == nullptr) {
            dev = nullptr;
            return -3;
        }
        libusb_claim_interface(dev, 0); // a refused claim still leaves the requests usable
        return 1;
    }
    return -4;
}

void DepthRig::CloseAuxDevice()
{
    if (dev != nullptr)
        libusb_release_interface(dev, 0);
    if (devs != nullptr)
        libusb_free_device_list(devs, 1);
}

char DepthRig::GetTiltAngle(double* TiltAngle)
{
    if (dev == nullptr)
        return -1;
    unsigned char State[StateSize];
    if (libusb_control_transfer(dev, VendorIn, RequestReadState, 0, 0, State, StateSize, NoTimeOut) != StateSize)
        return -2;
    *TiltAngle = static_cast<signed char>(State[StateTiltByte]) / 2.0;
    return 1;
}

char DepthRig::GetTiltStatus()
{
    if (dev == nullptr)
        return -1;
    unsigned char State[StateSize];
    if (libusb_control_transfer(dev, VendorIn, RequestReadState, 0, 0, State, StateSize, NoTimeOut) != StateSize)
        return -2;
    return static_cast<char>(State[StateStatusByte]);
}

char DepthRig::SetTiltAngle(double value)
{
    if (dev == nullptr)
        return -1;
    if (value < -TiltLimit_deg)
        value = -TiltLimit_deg;
    else if (value > TiltLimit_deg)
        value = TiltLimit_deg;
    const int HalfDegrees = static_cast<int>(value * 2.0);
    const uint16_t WireValue = static_cast<uint16_t>(HalfDegrees);
    if (libusb_control_transfer(dev, VendorOut, RequestSetTilt, WireValue, 0, nullptr, 0, NoTimeOut) != 0)
        return -2;
    for (int Pass = 1;; Pass++) {
        usleep(TiltWaitSleep_us);
        if (Pass >= TiltWaitPasses)
            return -3;
        const char Status = GetTiltStatus();
        if (Status == MoveFailed)
            return -4;
        if (Status == MoveDone)
            return 1;
    }
}

int DepthRig::SetLedOption(unsigned short value)
{
    if (dev == nullptr)
        return -1;
    if (libusb_control_transfer(dev, VendorOut, RequestSetLed, value, 0, nullptr, 0, NoTimeOut) != 0)
        return -2;
    return 1;
}
