#ifndef USBMOTORMODEL_H
#define USBMOTORMODEL_H

// The camera's motor device (0x045E/0x02B0) as a umockdev testbed: sysfs
// attributes, binary descriptors and a usbfs ioctl handler that answers the
// three vendor requests. A program started with LD_PRELOAD of umockdev's
// preload library and this testbed's UMOCKDEV_DIR sees the device through an
// unmodified libusb.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbmotor {

const uint16_t MotorVendorId = 0x045E;
const uint16_t MotorProductId = 0x02B0;

const uint8_t VendorIn = 0xC0;
const uint8_t VendorOut = 0x40;
const uint8_t RequestSetLed = 0x06;
const uint8_t RequestSetTilt = 0x31;
const uint8_t RequestReadState = 0x32;
const int StateSize = 10;
const int StateTiltByte = 8;
const int StateStatusByte = 9;

const uint8_t StatusDone = 0;
const uint8_t StatusFailed = 1;
const uint8_t StatusMoving = 4;

const double DefaultTiltSpeed_deg_s = 20.0;
// What a short read-state reply delivers: bytes 8 and 9 are missing.
const int ShortReplySize = 8;

// Each switch plays one fault of the device or of its attachment.
struct Faults {
    bool NoDevice = false;             // no motor device among the USB devices
    bool TwoDevices = false;           // a second motor device on the bus
    bool FailOpen = false;             // the device node cannot be opened
    bool UnreadableDescriptor = false; // an extra motor device whose descriptors are truncated
    bool ShortReply = false;           // read-state answers fewer than 10 bytes
    bool StallReadState = false;       // read-state ends with a stall (a libusb error)
    bool StallSetTilt = false;         // set-tilt ends with a stall
    bool FailLed = false;              // set-LED ends with a stall
    bool EndlessMove = false;          // the status byte reads "moving" for ever
    bool MoveFails = false;            // a move ends with status 1 instead of 0
    int ReplyDelay_ms = 0;             // every request is answered this late (0: at once)
    int AnswersBeforeSilence = -1;     // answers this many requests, then never again (-1: every one)
};

struct Options {
    Faults Fault;
    double TiltSpeed_deg_s = DefaultTiltSpeed_deg_s;
    int InitialTilt_halfdeg = 0;
    // N > 0: a move reads "moving" for exactly N status reads, then ends at its target.
    int MoveReads = 0;
};

// What one motor device was sent, in arrival order.
struct DeviceRecord {
    int BusNumber = 0;
    int DeviceNumber = 0;
    std::vector<uint16_t> TiltWireValues;
    std::vector<uint16_t> LedOptions;
    int ReadStateCount = 0;
    int StallCount = 0;   // requests the device does not know, stalled
    int DiscardCount = 0; // requests the host gave up waiting for
    int ClaimCount = 0;
    int ReleaseCount = 0;
};

// Called on umockdev's handler thread as each request arrives, before the
// client sees it completed.
using RequestListener = std::function<void(uint16_t)>;

class MotorDevice;

class MotorModel
{
public:
    explicit MotorModel(const Options& Settings);
    ~MotorModel();
    MotorModel(const MotorModel&) = delete;
    MotorModel& operator=(const MotorModel&) = delete;

    // False when the testbed could not be built; Error() says why.
    bool Ready() const { return Error_.empty(); }
    const std::string& Error() const { return Error_; }

    // The testbed's root, for UMOCKDEV_DIR.
    const std::string& RootDir() const { return RootDir_; }

    // Motor devices that answer requests (the unreadable one is not counted).
    int DeviceCount() const;
    DeviceRecord Record(int Index) const;
    // Index of the device at that bus address, or -1.
    int FindDevice(int BusNumber, int DeviceNumber) const;
    // Puts the tilt at once where the device reports it, move ended.
    void SetTiltPosition(int Index, int HalfDegrees);

    void SetLedListener(RequestListener Listener);
    void SetTiltListener(RequestListener Listener);

private:
    void Build(const Options& Settings);
    bool AddMotorDevice(const Options& Settings, int DeviceNumber);
    void AddUnreadableDevice(int DeviceNumber);
    void AddOtherDevice();
    void ApplyListeners();

    struct Testbed;
    std::unique_ptr<Testbed> Bed;
    std::vector<std::unique_ptr<MotorDevice>> Devices;
    RequestListener LedListener;
    RequestListener TiltListener;
    std::string RootDir_;
    std::string Error_;
};

} // namespace usbmotor

#endif
