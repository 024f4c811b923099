// Camera driver: OpenNI depth and colour streams, tilt motor and LED through
// libusb, point cloud and capture files.
#include "DepthRig.h"

#include <QFile>
#include <QImage>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
const uint16_t MotorVendorId = 0x045E;
const uint16_t MotorProductId = 0x02B0;
const int StateSize = 10;
const int StateTiltByte = 8;
const int StateStatusByte = 9;

// The motor device's three vendor requests, all to the device itself with wIndex 0.
struct MotorRequest {
    uint8_t RequestType;
    uint8_t Request;
    uint16_t Length;
};
const MotorRequest ReadState = {0xC0, 0x32, StateSize};
const MotorRequest SetTilt = {0x40, 0x31, 0};
const MotorRequest SetLed = {0x40, 0x06, 0};
const uint16_t MotorIndex = 0;
const int MotorInterface = 0;
// The motor device answers within milliseconds: one that takes a second is gone.
const unsigned int RequestTimeOut_ms = 1000;
// Longest a request waits for its answer before it looks at the stop flag.
const int StopSlice_ms = 50;

void LIBUSB_CALL NoteCompleted(libusb_transfer* Transfer)
{
    *static_cast<int*>(Transfer->user_data) = 1;
}

// As libusb_control_transfer gives it: bytes moved, or a libusb error.
int TransferResult(const libusb_transfer* Transfer)
{
    switch (Transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED: return Transfer->actual_length;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_INTERRUPTED;
    default: return LIBUSB_ERROR_IO;
    }
}

const double TiltLimit_deg = 31.0;
const int TiltWaitPasses = 10000;
const useconds_t TiltWaitSleep_us = 1000;
const char MoveDone = 0;
const char MoveFailed = 1;

const XnUInt32 GridWidth = 640;
const XnUInt32 GridHeight = 480;
const int BytesPerColour = 3;
const char DepthMagic[8] = {'D', 'E', 'P', 'T', 'H', 'R', 'A', 'W'};
const char CloudMagic[8] = {'C', 'L', 'O', 'U', 'D', '3', 'D', '_'};
const char* const BmpFormat = "BMP";
const int BmpQuality = 100;

static_assert(sizeof(XnPoint3D) == 12, "cloud file points are three packed floats");
static_assert(sizeof(XnRGB24Pixel) == 3, "cloud file colours are three packed bytes");
// Points and colours share one block: the colours start where the points end.
const size_t CloudBlockSize = DepthRig::CloudCapacity * (sizeof(XnPoint3D) + sizeof(XnRGB24Pixel));
static_assert(DepthRig::CloudCapacity * sizeof(XnPoint3D) % alignof(XnRGB24Pixel) == 0, "colours aligned");

// Releases what the handle holds, if anything, and forgets it.
template <class Handle, class Releaser>
void Release(Handle*& Held, Releaser Free)
{
    if (Held != nullptr)
        Free(Held);
    Held = nullptr;
}

// Degrees, clamped, as half degrees truncated toward zero, in 16-bit two's complement.
uint16_t TiltWireValue(double Angle_deg)
{
    if (Angle_deg < -TiltLimit_deg)
        Angle_deg = -TiltLimit_deg;
    else if (Angle_deg > TiltLimit_deg)
        Angle_deg = TiltLimit_deg;
    return static_cast<uint16_t>(static_cast<int>(Angle_deg * 2.0));
}

struct Block {
    const void* Data;
    size_t Size;
};

// One block as one item. An empty block has nothing to lose, so it counts as stored.
bool WriteBlock(FILE* File, const Block& B)
{
    return B.Size == 0 || fwrite(B.Data, B.Size, 1, File) == 1;
}

// The blocks in order into a new or emptied file: 1, -3 (no file) or -4 (a block lost).
template <size_t Count>
char WriteFile(const char* FileName, const Block (&Blocks)[Count])
{
    FILE* File = fopen(FileName, "w");
    if (File == nullptr)
        return -3;
    char Result = 1;
    for (const Block& B : Blocks)
        if (!WriteBlock(File, B)) {
            Result = -4;
            break;
        }
    // stdio holds small blocks back: a full disk may show only when the file is closed.
    if (fclose(File) != 0)
        Result = -4;
    return Result;
}
}

DepthRig::DepthRig()
    : pDepth(nullptr), pImage(nullptr), DepthWidth(0), DepthHeight(0), ImageWidth(0), ImageHeight(0),
      PointsCloud(nullptr), ColorsCloud(nullptr), NbPointCloud(0), pContext(nullptr), hScriptNode(nullptr),
      pDepthMD(nullptr), pImageMD(nullptr), hDepth(nullptr), hImage(nullptr), KinectConnected(false),
      Usb(nullptr), devs(nullptr), dev(nullptr)
{
    // The only allocation of the arrays; a failure leaves Init refusing to start.
    unsigned char* Block = static_cast<unsigned char*>(malloc(CloudBlockSize));
    if (Block == nullptr)
        return;
    PointsCloud = reinterpret_cast<XnPoint3D*>(Block);
    ColorsCloud = reinterpret_cast<XnRGB24Pixel*>(Block + CloudCapacity * sizeof(XnPoint3D));
}

DepthRig::~DepthRig()
{
    if (KinectConnected) {
        Close();
        printf("Close Kinect connection\n");
    }
    free(PointsCloud);
}

char DepthRig::Init(const char* XML_Config_File_Path)
{
    if (KinectConnected)
        Close(); // a second start-up must neither reuse nor leak the first one's handles
    if (PointsCloud == nullptr)
        return -1;
    XnEnumerationErrors* Errors = nullptr;
    if (xnEnumerationErrorsAllocate(&Errors) != XN_STATUS_OK)
        return -1;
    const char Opened = OpenStreams(XML_Config_File_Path, Errors);
    xnEnumerationErrorsFree(Errors);
    if (Opened != 1) {
        ReleaseStreams(); // nothing else will: the destructor only closes a connected camera
        return Opened;
    }
    KinectConnected = true;
    if (OpenAuxDevice() != 1)
        return -6;
    if (SetLedOption(0) != 1)
        return -7;
    return 1;
}

char DepthRig::OpenStreams(const char* XML_Config_File_Path, XnEnumerationErrors* Errors)
{
    if (xnInitFromXmlFileEx(XML_Config_File_Path, &pContext, Errors, &hScriptNode) != XN_STATUS_OK)
        return -2;
    if (xnFindExistingRefNodeByType(pContext, XN_NODE_TYPE_DEPTH, &hDepth) != XN_STATUS_OK)
        return -3;
    if (xnFindExistingRefNodeByType(pContext, XN_NODE_TYPE_IMAGE, &hImage) != XN_STATUS_OK)
        return -4;
    pDepthMD = xnAllocateDepthMetaData();
    pImageMD = xnAllocateImageMetaData();
    if (xnSetViewPoint(hDepth, hImage) != XN_STATUS_OK)
        return -5;
    return 1;
}

// Releases in the order of Close whatever OpenStreams obtained.
void DepthRig::ReleaseStreams()
{
    Release(pDepthMD, xnFreeDepthMetaData);
    Release(pImageMD, xnFreeImageMetaData);
    Release(hDepth, xnProductionNodeRelease);
    Release(hImage, xnProductionNodeRelease);
    Release(hScriptNode, xnProductionNodeRelease);
    Release(pContext, xnContextRelease);
}

void DepthRig::Close()
{
    ReleaseStreams();
    KinectConnected = false;
    CloseAuxDevice();
}

char DepthRig::Acquire()
{
    if (xnWaitAndUpdateAll(pContext) != XN_STATUS_OK)
        return -1;
    xnGetDepthMetaData(hDepth, pDepthMD);
    pDepth = pDepthMD->pData;
    DepthWidth = pDepthMD->pMap->Res.X;
    DepthHeight = pDepthMD->pMap->Res.Y;
    xnGetImageMetaData(hImage, pImageMD);
    pImage = pImageMD->pData;
    ImageWidth = pImageMD->pMap->Res.X;
    ImageHeight = pImageMD->pMap->Res.Y;
    return 1;
}

void DepthRig::ConvertToCloud()
{
    NbPointCloud = 0;
    // Only what both maps deliver: a smaller map must not be read past its end.
    const XnUInt32 Width = std::min({GridWidth, DepthWidth, ImageWidth});
    const XnUInt32 Height = std::min({GridHeight, DepthHeight, ImageHeight});
    for (XnUInt32 y = 0; y < Height; y++) {
        const XnDepthPixel* DepthRow = pDepth + y * DepthWidth;
        const XnUInt8* ColourRow = pImage + y * ImageWidth * BytesPerColour;
        for (XnUInt32 x = 0; x < Width; x++) {
            const XnDepthPixel Depth = DepthRow[x];
            if (Depth == 0)
                continue;
            XnPoint3D& Point = PointsCloud[NbPointCloud];
            Point.X = static_cast<XnFloat>(x);
            Point.Y = static_cast<XnFloat>(y);
            Point.Z = static_cast<XnFloat>(Depth);
            const XnUInt8* Colour = ColourRow + x * BytesPerColour;
            XnRGB24Pixel& PointColour = ColorsCloud[NbPointCloud];
            PointColour.nRed = Colour[0];
            PointColour.nGreen = Colour[1];
            PointColour.nBlue = Colour[2];
            NbPointCloud++;
        }
    }
    // Only the points this frame set: the entries after them hold an older frame's.
    if (NbPointCloud > 0)
        xnConvertProjectiveToRealWorld(hDepth, static_cast<XnUInt32>(NbPointCloud), PointsCloud, PointsCloud);
}

char DepthRig::SaveImage(const char* FileName)
{
    const int BytesPerLine = static_cast<int>(ImageWidth) * BytesPerColour;
    const QImage Image(pImage, static_cast<int>(ImageWidth), static_cast<int>(ImageHeight), BytesPerLine,
                       QImage::Format_RGB888);
    if (Image.isNull())
        return -1; // nothing to save: no file either
    QFile File(QString::fromLocal8Bit(FileName));
    if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    // Qt's writer ignores the failed flush at close: a full disk may show only there.
    const bool Written = Image.save(&File, BmpFormat, BmpQuality) && File.flush();
    File.close(); // a failed close shows in error()
    return Written && File.error() == QFileDevice::NoError ? 1 : -1;
}

char DepthRig::SaveDepth(const char* FileName)
{
    const size_t MapSize = static_cast<size_t>(DepthWidth) * DepthHeight * sizeof(XnDepthPixel);
    const Block Blocks[] = {
        {DepthMagic, sizeof(DepthMagic)},
        {&DepthWidth, sizeof(DepthWidth)},
        {&DepthHeight, sizeof(DepthHeight)},
        {pDepth, MapSize},
    };
    return WriteFile(FileName, Blocks);
}

char DepthRig::SaveCloud(const char* FileName)
{
    const size_t Count = static_cast<size_t>(NbPointCloud);
    const Block Blocks[] = {
        {CloudMagic, sizeof(CloudMagic)},
        {&NbPointCloud, sizeof(NbPointCloud)},
        {PointsCloud, Count * sizeof(XnPoint3D)},
        {ColorsCloud, Count * sizeof(XnRGB24Pixel)},
    };
    return WriteFile(FileName, Blocks);
}

int DepthRig::OpenAuxDevice()
{
    dev = nullptr;
    devs = nullptr;
    if (libusb_init(&Usb) != 0) {
        Usb = nullptr;
        return -1;
    }
    ssize_t Count = libusb_get_device_list(Usb, &devs);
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
        libusb_claim_interface(dev, MotorInterface); // a refused claim still leaves the requests usable
        Transfer = libusb_alloc_transfer(0);
        NoteUsbWaits();
        return 1;
    }
    return -4;
}

// Everything OpenAuxDevice got, in reverse, each forgotten so that nothing uses
// it after Close and a second Close frees nothing twice.
void DepthRig::CloseAuxDevice()
{
    Release(Transfer, libusb_free_transfer);
    UsbWaitCount = 0;
    if (dev != nullptr) {
        libusb_release_interface(dev, MotorInterface);
        libusb_close(dev);
    }
    dev = nullptr;
    Release(devs, [](libusb_device** List) { libusb_free_device_list(List, 1); });
    Release(Usb, libusb_exit);
}

void DepthRig::Set_StopFlag(const volatile sig_atomic_t* Flag)
{
    StopFlag = Flag;
}

// libusb's own descriptors, copied once the device is open (they stay the same
// from then on), so that a request's wait blocks on them between its slices.
void DepthRig::NoteUsbWaits()
{
    UsbWaitCount = 0;
    const libusb_pollfd** List = libusb_get_pollfds(Usb);
    if (List == nullptr)
        return; // every slice then ends on its own time, still no spin
    for (int i = 0; List[i] != nullptr && UsbWaitCount < MaxUsbWaits; i++)
        UsbWaits[UsbWaitCount++] = {List[i]->fd, List[i]->events, 0};
    libusb_free_pollfds(List);
}

// Blocks until libusb has something to do or a slice has passed, then lets it do it.
// A zero timeval is the same bytes under a 32-bit and a 64-bit time_t: libusb on
// the robot is built with the former, the program with the latter.
void DepthRig::WaitForUsbEvents(int* Completed)
{
    poll(UsbWaits, static_cast<nfds_t>(UsbWaitCount), StopSlice_ms);
    timeval Now = {};
    libusb_handle_events_timeout_completed(Usb, &Now, Completed);
}

// libusb_control_transfer with the stop flag: the transfer is waited for in
// slices, and cancelled once the flag is set. It always ends, by the device's
// answer, the time-out or the cancel, before its buffer is used again.
int DepthRig::Send(uint8_t RequestType, uint8_t Request, uint16_t Value, unsigned char* Data, uint16_t Length)
{
    if (Transfer == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    if (LIBUSB_CONTROL_SETUP_SIZE + Length > RequestBufferSize)
        return LIBUSB_ERROR_OVERFLOW;
    libusb_fill_control_setup(RequestBuffer, RequestType, Request, Value, MotorIndex, Length);
    int Completed = 0;
    libusb_fill_control_transfer(Transfer, dev, RequestBuffer, NoteCompleted, &Completed, RequestTimeOut_ms);
    const int Submitted = libusb_submit_transfer(Transfer);
    if (Submitted != 0)
        return Submitted;
    bool Cancelled = false;
    while (!Completed) {
        WaitForUsbEvents(&Completed);
        if (!Completed && !Cancelled && Stopped()) {
            libusb_cancel_transfer(Transfer);
            Cancelled = true;
        }
    }
    const int Result = TransferResult(Transfer);
    if (Result > 0 && (RequestType & LIBUSB_ENDPOINT_IN) != 0)
        memcpy(Data, libusb_control_transfer_get_data(Transfer), static_cast<size_t>(Result));
    return Result;
}

char DepthRig::ReadMotorState(unsigned char* State)
{
    if (dev == nullptr)
        return -1;
    if (Send(ReadState.RequestType, ReadState.Request, 0, State, ReadState.Length) != StateSize)
        return -2;
    return 1;
}

char DepthRig::GetTiltAngle(double* TiltAngle)
{
    unsigned char State[StateSize];
    const char Result = ReadMotorState(State);
    if (Result != 1)
        return Result;
    *TiltAngle = static_cast<signed char>(State[StateTiltByte]) / 2.0;
    return 1;
}

char DepthRig::GetTiltStatus()
{
    unsigned char State[StateSize];
    const char Result = ReadMotorState(State);
    if (Result != 1)
        return Result;
    return static_cast<char>(State[StateStatusByte]);
}

char DepthRig::SetTiltAngle(double value)
{
    if (dev == nullptr)
        return -1;
    if (std::isnan(value))
        return -2; // no angle to send
    if (Send(SetTilt.RequestType, SetTilt.Request, TiltWireValue(value), nullptr, SetTilt.Length) != 0)
        return -2;
    for (int Pass = 1;; Pass++) {
        usleep(TiltWaitSleep_us);
        if (Pass >= TiltWaitPasses || Stopped())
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
    if (Send(SetLed.RequestType, SetLed.Request, value, nullptr, SetLed.Length) != 0)
        return -2;
    return 1;
}
