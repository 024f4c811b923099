#ifndef DEPTHRIG_H
#define DEPTHRIG_H

#include <XnOpenNI.h>
#include <libusb.h>
#include <poll.h>

#include <csignal>

// Depth camera: OpenNI streams, tilt motor and LED over USB, point cloud and capture files.
//
// The two frame arrays (about 4.6 MB) are one heap block allocated when the
// driver is built, so that a driver fits any stack; nothing is allocated per frame.
//
// Results: 1 done, otherwise
//   Init          -1 OpenNI's error list or the frame arrays not allocated; -2 OpenNI not started
//                 from the XML file; -3 no depth generator; -4 no image
//                 generator; -5 the depth generator refuses the image's view
//                 point; -6 the motor device (USB 045e:02b0) not found or not
//                 opened; -7 the LED not set
//   Acquire       -1 no new frame
//   SetTiltAngle  -1 no motor device; -2 the request not accepted (or no
//                 angle); -3 the motor still moving at the end of the wait,
//                 or the stop flag set during it; -4 the motor reports a
//                 failed move
//   SaveImage     -1 the picture not written (errno where a call failed)
//   SaveDepth, SaveCloud  -3 the file not created (fopen's errno); -4 a write
//                 or the close failed (errno), part of the file may be there
// Every USB request ends within its time-out of a second; once the stop flag
// is set, a request the device does not answer at once is cancelled.
class DepthRig
{
public:
    static const int CloudCapacity = 640 * 480;

    DepthRig();
    ~DepthRig();
    DepthRig(const DepthRig&) = delete; // it owns OpenNI and libusb handles
    DepthRig& operator=(const DepthRig&) = delete;

    char Init(const char* XML_Config_File_Path);
    void Close();
    char Acquire();

    void ConvertToCloud();
    char SaveImage(const char* FileName);
    char SaveDepth(const char* FileName);
    char SaveCloud(const char* FileName);

    void Set_StopFlag(const volatile sig_atomic_t* Flag);
    char SetTiltAngle(double value);
    char GetTiltAngle(double* TiltAngle);
    char GetTiltStatus();
    int SetLedOption(unsigned short value);

    const XnDepthPixel* pDepth;
    const XnUInt8* pImage;
    XnUInt32 DepthWidth;
    XnUInt32 DepthHeight;
    XnUInt32 ImageWidth;
    XnUInt32 ImageHeight;
    XnPoint3D* PointsCloud;    // CloudCapacity entries, null when not allocated
    XnRGB24Pixel* ColorsCloud; // CloudCapacity entries, in the same block
    int NbPointCloud;

private:
    friend struct DepthRigInspector; // tests reach the motor device directly

    int OpenAuxDevice();
    void CloseAuxDevice();
    char ReadMotorState(unsigned char* State);
    bool Stopped() const { return StopFlag != nullptr && *StopFlag != 0; }
    int Send(uint8_t RequestType, uint8_t Request, uint16_t Value, unsigned char* Data, uint16_t Length);
    void WaitForUsbEvents(int* Completed);
    void NoteUsbWaits();
    char OpenStreams(const char* XML_Config_File_Path, XnEnumerationErrors* Errors);
    void ReleaseStreams();

    XnContext* pContext;
    XnNodeHandle hScriptNode;
    XnDepthMetaData* pDepthMD;
    XnImageMetaData* pImageMD;
    XnNodeHandle hDepth;
    XnNodeHandle hImage;
    bool KinectConnected;
    libusb_context* Usb; // the driver's own: ended with the motor device
    libusb_device** devs;
    libusb_device_handle* dev;
    const volatile sig_atomic_t* StopFlag = nullptr;
    // The one motor request in flight, made with the device: nothing is allocated per request.
    static const int RequestBufferSize = LIBUSB_CONTROL_SETUP_SIZE + 16;
    static const int MaxUsbWaits = 8;
    libusb_transfer* Transfer = nullptr;
    unsigned char RequestBuffer[RequestBufferSize] = {};
    struct pollfd UsbWaits[MaxUsbWaits] = {}; // libusb's descriptors, waited on between slices
    int UsbWaitCount = 0;
};

#endif
