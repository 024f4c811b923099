// Camera driver: OpenNI depth and colour streams, tilt motor and LED through
// libusb, point cloud and capture files.
#include "DepthRig.h"

#include <QFile>
#include <QImage>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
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

const XnUInt32 GridWidth = 640;
const XnUInt32 GridHeight = 480;
const int BytesPerColour = 3;
const char DepthMagic[8] = {'D', 'E', 'P', 'T', 'H', 'R', 'A', 'W'};
const char CloudMagic[8] = {'C', 'L', 'O', 'U', 'D', '3', 'D', '_'};
const char* const BmpFormat = "BMP";
const int BmpQuality = 100;

static_assert(sizeof(XnPoint3D) == 12, "cloud file points are three packed floats");
static_assert(sizeof(XnRGB24Pixel) == 3, "cloud file colours are three packed bytes");

// One block as one item. An empty block has nothing to lose, so it counts as stored.
bool WriteBlock(FILE* File, const void* Data, size_t Size)
{
    return Size == 0 || fwrite(Data, Size, 1, File) == 1;
}

// stdio holds small blocks back: a full disk may show only when the file is closed.
char CloseWritten(FILE* File, char Result)
{
    if (fclose(File) != 0 && Result == 1)
        return -4;
    return Result;
}
}

DepthRig::DepthRig()
    : pDepth(nullptr), pImage(nullptr), DepthWidth(0), DepthHeight(0), ImageWidth(0), ImageHeight(0),
      NbPointCloud(0), pContext(nullptr), hScriptNode(nullptr), pDepthMD(nullptr), pImageMD(nullptr),
      hDepth(nullptr), hImage(nullptr), KinectConnected(false), devs(nullptr), dev(nullptr)
{
}

DepthRig::~DepthRig()
{
    if (!KinectConnected)
        return;
    Close();
    printf("Close Kinect connection\n");
}

char DepthRig::Init(const char* XML_Config_File_Path)
{
    if (KinectConnected)
        Close(); // a second start-up must neither reuse nor leak the first one's handles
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
    if (pDepthMD != nullptr)
        xnFreeDepthMetaData(pDepthMD);
    if (pImageMD != nullptr)
        xnFreeImageMetaData(pImageMD);
    if (hDepth != nullptr)
        xnProductionNodeRelease(hDepth);
    if (hImage != nullptr)
        xnProductionNodeRelease(hImage);
    if (hScriptNode != nullptr)
        xnProductionNodeRelease(hScriptNode);
    if (pContext != nullptr)
        xnContextRelease(pContext);
    pDepthMD = nullptr;
    pImageMD = nullptr;
    hDepth = nullptr;
    hImage = nullptr;
    hScriptNode = nullptr;
    pContext = nullptr;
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
    xnConvertProjectiveToRealWorld(hDepth, CloudCapacity, PointsCloud, PointsCloud);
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
    FILE* File = fopen(FileName, "w");
    if (File == nullptr)
        return -3;
    const size_t MapSize = static_cast<size_t>(DepthWidth) * DepthHeight * sizeof(XnDepthPixel);
    char Result = 1;
    if (!WriteBlock(File, DepthMagic, sizeof(DepthMagic)) || !WriteBlock(File, &DepthWidth, sizeof(DepthWidth)) ||
        !WriteBlock(File, &DepthHeight, sizeof(DepthHeight)) || !WriteBlock(File, pDepth, MapSize))
        Result = -4;
    return CloseWritten(File, Result);
}

char DepthRig::SaveCloud(const char* FileName)
{
    FILE* File = fopen(FileName, "w");
    if (File == nullptr)
        return -3;
    const size_t Count = static_cast<size_t>(NbPointCloud);
    char Result = 1;
    if (!WriteBlock(File, CloudMagic, sizeof(CloudMagic)) || !WriteBlock(File, &NbPointCloud, sizeof(NbPointCloud)) ||
        !WriteBlock(File, PointsCloud, Count * sizeof(XnPoint3D)) ||
        !WriteBlock(File, ColorsCloud, Count * sizeof(XnRGB24Pixel)))
        Result = -4;
    return CloseWritten(File, Result);
}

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
    devs = nullptr; // a second Close must not free the list again
}

char DepthRig::ReadMotorState(unsigned char* State)
{
    if (dev == nullptr)
        return -1;
    if (libusb_control_transfer(dev, VendorIn, RequestReadState, 0, 0, State, StateSize, NoTimeOut) != StateSize)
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
