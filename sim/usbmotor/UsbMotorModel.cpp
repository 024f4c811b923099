/*
 * Builds a umockdev testbed with a USB hub and up to two simulated tilt motors, and answers the
 * usbfs ioctls a host program makes on them. MotorIoctlHandle receives each ioctl; a submitted URB
 * goes through CompleteSubmit to MotorDevice, which carries out the control request, writes the
 * result into the URB and leaves it in the Done queue until CompleteReap hands it back. Errors of
 * a request therefore travel in the URB's status, while the submit itself succeeds. MotorDevice
 * keeps its tilt state and its record of requests under one mutex, so that tests can read, move
 * and listen while requests arrive. The handlers point at devices they do not own and have to be
 * released first.
 */
#include "UsbMotorModel.h"

#include <umockdev.h>

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace usbmotor {

namespace {

const int UsbBus = 1;
const int FirstMotorDevNum = 10;
const int HubDevNum = 1;
const int UsbDevMajor = 189;
// In a usbfs control URB the buffer starts with the 8-byte setup packet, and the data follows it.
const size_t SetupSize = 8;

const uint8_t MotorDescriptors[] = {
    // device: USB 2.0, vendor-specific, 64-byte endpoint 0, one configuration
    18, 1, 0x00, 0x02, 0x00, 0x00, 0x00, 64, 0x5E, 0x04, 0xB0, 0x02, 0x0B, 0x01, 1, 2, 0, 1,
    // configuration 1: one interface, self-powered
    9, 2, 18, 0, 1, 1, 0, 0xC0, 50,
    // interface 0: vendor class, control endpoint only
    9, 4, 0, 0, 0, 0xFF, 0x00, 0x00, 0};
// Ends the table inside the 18-byte device descriptor, so a host cannot read a whole one.
const size_t UnreadableDescriptorSize = 7;

const uint8_t HubDescriptors[] = {
    18, 1, 0x00, 0x02, 0x09, 0x00, 0x01, 64, 0x6B, 0x1D, 0x02, 0x00, 0x00, 0x01, 3, 2, 1, 1,
    9, 2, 25, 0, 1, 1, 0, 0xE0, 0,
    9, 4, 0, 0, 1, 0x09, 0x00, 0x00, 0,
    7, 5, 0x81, 0x03, 4, 0, 12};

struct Setup {
    uint8_t RequestType;
    uint8_t Request;
    uint16_t Value;
    uint16_t Index;
    uint16_t Length;
};

// Setup fields are little-endian on the wire whatever the host is: bytes 0x34, 0x12 give 0x1234.
uint16_t Word(const uint8_t* Bytes)
{
    return static_cast<uint16_t>(Bytes[0] | (Bytes[1] << 8));
}

Setup ParseSetup(const uint8_t* Bytes)
{
    return Setup{Bytes[0], Bytes[1], Word(Bytes + 2), Word(Bytes + 4), Word(Bytes + 6)};
}

enum class Known { ReadState, SetTilt, SetLed, None };

// The only requests the device answers; any other value in any field stalls.
struct KnownRequest {
    Known What;
    uint8_t RequestType;
    uint8_t Request;
    bool AnyValue; // else wValue must be 0
    uint16_t Length;
};

const KnownRequest KnownRequests[] = {
    {Known::ReadState, VendorIn, RequestReadState, false, StateSize},
    {Known::SetTilt, VendorOut, RequestSetTilt, true, 0},
    {Known::SetLed, VendorOut, RequestSetLed, true, 0},
};

// Every field has to match. A tilt request with Index 1, for example, is None and stalls, and so
// is a state request whose Length is not StateSize.
Known Identify(const Setup& S)
{
    for (const KnownRequest& K : KnownRequests)
        if (S.RequestType == K.RequestType && S.Request == K.Request && (K.AnyValue || S.Value == 0) &&
            S.Index == 0 && S.Length == K.Length)
            return K.What;
    return Known::None;
}

// Both numbers are padded to three digits, as in the real device tree: device 10 gives
// /dev/bus/usb/001/010.
std::string DevicePath(int DeviceNumber)
{
    char Path[64];
    std::snprintf(Path, sizeof Path, "/dev/bus/usb/%03d/%03d", UsbBus, DeviceNumber);
    return Path;
}

// Values in sysfs attribute files end with a newline.
std::string Line(int Value)
{
    return std::to_string(Value) + "\n";
}

} // namespace

// One motor device: its tilt mechanics, its faults and what it was sent.
// Requests arrive on umockdev's handler thread; tests read from theirs.
class MotorDevice
{
public:
    // Tilt is kept in half degrees throughout, so the speed is doubled here: 10 degrees per second
    // become 20 half degrees per second.
    MotorDevice(const Options& Settings, int DeviceNumber)
        : Fault(Settings.Fault), Speed_halfdeg_s(2.0 * Settings.TiltSpeed_deg_s), MoveReads(Settings.MoveReads)
    {
        Rec.BusNumber = UsbBus;
        Rec.DeviceNumber = DeviceNumber;
        PlaceTilt(Settings.InitialTilt_halfdeg);
    }

    // Fills the URB's reply, length and status.
    void Submit(usbdevfs_urb* Urb, uint8_t* Buffer)
    {
        Urb->actual_length = 0;
        // A URB too short for the setup packet is refused before ParseSetup reads those 8 bytes.
        if (Urb->type != USBDEVFS_URB_TYPE_CONTROL || Urb->buffer_length < static_cast<int>(SetupSize)) {
            Urb->status = -EINVAL;
            return;
        }
        const Setup S = ParseSetup(Buffer);
        uint8_t* Data = Buffer + SetupSize;
        // The reply may fill neither more than the request asked for nor more than the buffer
        // holds after the setup packet: a buffer_length of 14 leaves room for 6 bytes at most.
        const int Room = std::min<int>(S.Length, Urb->buffer_length - static_cast<int>(SetupSize));
        Urb->status = Answer(S, Data, Room, &Urb->actual_length);
    }

    void Claim()
    {
        std::lock_guard<std::mutex> Lock(Guard);
        Rec.ClaimCount++;
    }

    void Release()
    {
        std::lock_guard<std::mutex> Lock(Guard);
        Rec.ReleaseCount++;
    }

    DeviceRecord Snapshot() const
    {
        std::lock_guard<std::mutex> Lock(Guard);
        return Rec;
    }

    // Puts the tilt in place at once and drops a move under way: with MoveCommanded false, Advance
    // leaves the position alone and Status reports StatusDone.
    void PlaceTilt(int HalfDegrees)
    {
        std::lock_guard<std::mutex> Lock(Guard);
        Position_halfdeg = HalfDegrees;
        Target_halfdeg = HalfDegrees;
        MoveStart_halfdeg = HalfDegrees;
        MoveCommanded = false;
    }

    void SetListeners(RequestListener Led, RequestListener Tilt)
    {
        std::lock_guard<std::mutex> Lock(Guard);
        OnLed = std::move(Led);
        OnTilt = std::move(Tilt);
    }

    void Discarded()
    {
        std::lock_guard<std::mutex> Lock(Guard);
        Rec.DiscardCount++;
    }

    int ReplyDelay_ms() const { return Fault.ReplyDelay_ms; }

    // Counts the request; true once the device has stopped answering: the
    // request is neither carried out nor ever completed, until the host discards it.
    bool Silenced()
    {
        std::lock_guard<std::mutex> Lock(Guard);
        // A negative limit means the device never falls silent. With a limit of 2 the first two
        // requests are answered and the third and later ones are not; with 0 none is.
        if (Fault.AnswersBeforeSilence < 0 || Answered_ < Fault.AnswersBeforeSilence) {
            Answered_++;
            return false;
        }
        return true;
    }

    // Answered URBs wait here until the client reaps them, each from its ReadyAt on.
    struct Answered {
        // Holds a reference, given up at the reap or, for a URB never reaped, in
        // MotorIoctlFinalize.
        UMockdevIoctlData* Urb;
        // time_point::max() marks a silenced request, which only a discard makes ready.
        std::chrono::steady_clock::time_point ReadyAt;
    };
    // Not covered by Guard: the ioctl functions and the finalizer work on it without a lock.
    // Reaping looks at the front entry only, so URBs come back in the order they were submitted.
    std::deque<Answered> Done;

private:
    int Answer(const Setup& S, uint8_t* Data, int Room, int* Delivered)
    {
        switch (Identify(S)) {
        case Known::ReadState:
            return ReadState(Data, Room, Delivered);
        case Known::SetTilt:
            return SetTilt(S.Value);
        case Known::SetLed:
            return SetLed(S.Value);
        case Known::None:
            break;
        }
        // Locked only on this path: the three calls above take Guard themselves, and a std::mutex
        // must not be locked twice by one thread. StallCount thus counts unknown requests, not the
        // stalls that a fault setting causes.
        std::lock_guard<std::mutex> Lock(Guard);
        Rec.StallCount++;
        return -EPIPE; // a real device stalls what it does not know
    }

    int ReadState(uint8_t* Data, int Room, int* Delivered)
    {
        std::lock_guard<std::mutex> Lock(Guard);
        // Counted before the fault is looked at, so refused reads show in the record too.
        Rec.ReadStateCount++;
        if (Fault.StallReadState)
            return -EPIPE;
        uint8_t State[StateSize] = {};
        // Has to come before both bytes are filled in, so that tilt and status describe the same
        // moment.
        Advance();
        // The tilt goes out as a signed byte in two's complement: -20 half degrees (-10 degrees)
        // are sent as 236.
        State[StateTiltByte] = static_cast<uint8_t>(static_cast<int8_t>(Position_halfdeg));
        State[StateStatusByte] = Status();
        // Room also caps a full reply, so the copy stays inside the host's buffer.
        const int Size = std::min(Room, Fault.ShortReply ? ShortReplySize : StateSize);
        std::memcpy(Data, State, static_cast<size_t>(Size));
        *Delivered = Size;
        return 0;
    }

    int SetTilt(uint16_t WireValue)
    {
        RequestListener Notify;
        {
            std::lock_guard<std::mutex> Lock(Guard);
            // Recorded as received, before the stall is decided, so a refused command is in the
            // record as well.
            Rec.TiltWireValues.push_back(WireValue);
            Notify = OnTilt;
            if (Fault.StallSetTilt)
                return NotifyAndReturn(Notify, WireValue, -EPIPE);
            // Brings the position up to date under the old command first, so a command that
            // interrupts a timed move starts from where the tilt has got to.
            Advance();
            MoveStart_halfdeg = Position_halfdeg;
            // A negative target arrives in two's complement: 0xFFEC becomes -20 half degrees.
            Target_halfdeg = static_cast<int16_t>(WireValue);
            MoveBegan = std::chrono::steady_clock::now();
            MoveCommanded = true;
            ReadsIntoMove = 0;
        }
        return NotifyAndReturn(Notify, WireValue, 0);
    }

    int SetLed(uint16_t Option)
    {
        RequestListener Notify;
        {
            std::lock_guard<std::mutex> Lock(Guard);
            Rec.LedOptions.push_back(Option);
            // Copied under the lock and called after it is released, so the listener may itself
            // take a snapshot of this device.
            Notify = OnLed;
        }
        // With FailLed the option has still been recorded and the listener is still called; only
        // the URB reports the stall.
        return NotifyAndReturn(Notify, Option, Fault.FailLed ? -EPIPE : 0);
    }

    static int NotifyAndReturn(const RequestListener& Notify, uint16_t Value, int UrbStatus)
    {
        if (Notify)
            Notify(Value);
        return UrbStatus;
    }

    // Moves the tilt along at the set speed since the last command.
    void Advance()
    {
        // No move has been commanded since the tilt was last placed, so the position stands.
        if (!MoveCommanded)
            return;
        // Here progress is counted in calls, not in time, which makes a test independent of the
        // machine's speed. With MoveReads at 2, the first two state reads after a command give the
        // old position and the third gives the target.
        if (MoveReads > 0) {
            if (ReadsIntoMove++ >= MoveReads)
                Position_halfdeg = Target_halfdeg;
            return;
        }
        const std::chrono::duration<double> Elapsed = std::chrono::steady_clock::now() - MoveBegan;
        // Measured from the start of the move, not from the last read, so frequent reads do not
        // add up rounding errors. At 20 half degrees per second, a move from 0 to -30 has
        // travelled 10 after 0.5 s and stands at -10; the cast drops fractions, so the position
        // never runs ahead of the motor.
        const double Travel = Speed_halfdeg_s * Elapsed.count();
        const double Distance = Target_halfdeg - MoveStart_halfdeg;
        if (Travel >= std::fabs(Distance))
            Position_halfdeg = Target_halfdeg;
        else
            Position_halfdeg = MoveStart_halfdeg + static_cast<int>(std::copysign(Travel, Distance));
    }

    // Needs Guard held and Advance done, since it compares the position as stored. A failing move
    // reports StatusMoving until it reaches its target and StatusFailed from then on; EndlessMove
    // takes precedence and never lets it finish.
    uint8_t Status() const
    {
        if (!MoveCommanded)
            return StatusDone;
        if (Fault.EndlessMove || Position_halfdeg != Target_halfdeg)
            return StatusMoving;
        return Fault.MoveFails ? StatusFailed : StatusDone;
    }

    // Constant after construction, which is why ReplyDelay_ms can read it without the lock.
    const Faults Fault;
    const double Speed_halfdeg_s;
    const int MoveReads;
    int ReadsIntoMove = 0;
    int Answered_ = 0;
    // Protects the record, the listeners, the tilt state and the count of answers; mutable so that
    // Snapshot can lock it in a const method.
    mutable std::mutex Guard;
    DeviceRecord Rec;
    RequestListener OnLed;
    RequestListener OnTilt;
    int Position_halfdeg = 0;
    int Target_halfdeg = 0;
    int MoveStart_halfdeg = 0;
    bool MoveCommanded = false;
    std::chrono::steady_clock::time_point MoveBegan;
};

} // namespace usbmotor

// The usbfs side of one device node, as a UMockdevIoctlBase subclass.
struct MotorIoctl {
    // Must be the first member: GObject casts between the base pointer and this struct, as
    // MotorIoctlHandle does.
    UMockdevIoctlBase Parent;
    // Not owned. The finalizer still uses it, so the device has to outlive this object.
    usbmotor::MotorDevice* Device;
};
struct MotorIoctlClass {
    UMockdevIoctlBaseClass ParentClass;
};

// Defines motor_ioctl_get_type() and motor_ioctl_parent_class, and expects the functions
// motor_ioctl_class_init and motor_ioctl_init under exactly these names.
G_DEFINE_TYPE(MotorIoctl, motor_ioctl, UMOCKDEV_TYPE_IOCTL_BASE)

namespace {

void CompleteSubmit(usbmotor::MotorDevice* Device, UMockdevIoctlClient* Client, UMockdevIoctlData* Arg)
{
    // The ioctl argument is a pointer in the client's memory; resolving it fetches the URB it
    // points to, and the same is done below for the URB's own buffer pointer.
    UMockdevIoctlData* UrbData = umockdev_ioctl_data_resolve(Arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (UrbData == nullptr) {
        umockdev_ioctl_client_complete(Client, -1, EFAULT);
        return;
    }
    usbdevfs_urb* Urb = reinterpret_cast<usbdevfs_urb*>(UrbData->data);
    UMockdevIoctlData* Buffer = umockdev_ioctl_data_resolve(
        UrbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(std::max(Urb->buffer_length, 0)), nullptr);
    if (Buffer == nullptr) {
        g_object_unref(UrbData);
        umockdev_ioctl_client_complete(Client, -1, EFAULT);
        return;
    }
    // Asked once per URB, because the call itself counts the request.
    const bool Silenced = Device->Silenced();
    if (!Silenced)
        Device->Submit(Urb, Buffer->data);
    g_object_unref(Buffer);
    const auto ReadyAt = Silenced ? std::chrono::steady_clock::time_point::max()
                                  : std::chrono::steady_clock::now() + std::chrono::milliseconds(Device->ReplyDelay_ms());
    Device->Done.push_back({UrbData, ReadyAt}); // the queue keeps the reference until the reap
    // The submit succeeds even if the request stalled: as with real usbfs, the host learns of that
    // from the URB's status after the reap.
    umockdev_ioctl_client_complete(Client, 0, 0);
}

// The host gives up on a URB not yet reaped: it comes back at once as unlinked.
void CompleteDiscard(usbmotor::MotorDevice* Device, UMockdevIoctlClient* Client, UMockdevIoctlData* Arg)
{
    // For this ioctl the argument itself is the URB's address in the client, the same value that
    // client_addr keeps for a queued URB.
    gulong Address = 0;
    std::memcpy(&Address, Arg->data, std::min(sizeof Address, static_cast<size_t>(Arg->data_len)));
    for (usbmotor::MotorDevice::Answered& A : Device->Done) {
        if (A.Urb->client_addr != Address)
            continue;
        usbdevfs_urb* Urb = reinterpret_cast<usbdevfs_urb*>(A.Urb->data);
        Urb->status = -ENOENT;
        Urb->actual_length = 0;
        // The entry stays in the queue, now due, and reaches the host through CompleteReap like an
        // answered one.
        A.ReadyAt = std::chrono::steady_clock::now();
        Device->Discarded();
        umockdev_ioctl_client_complete(Client, 0, 0);
        return;
    }
    umockdev_ioctl_client_complete(Client, -1, EINVAL); // already reaped
}

void CompleteReap(usbmotor::MotorDevice* Device, UMockdevIoctlClient* Client, UMockdevIoctlData* Arg)
{
    // Nothing queued and a front URB not yet due look the same to the host: EAGAIN, try again
    // later.
    if (Device->Done.empty() || Device->Done.front().ReadyAt > std::chrono::steady_clock::now()) {
        umockdev_ioctl_client_complete(Client, -1, EAGAIN);
        return;
    }
    UMockdevIoctlData* Slot = umockdev_ioctl_data_resolve(Arg, 0, sizeof(void*), nullptr);
    if (Slot == nullptr) {
        umockdev_ioctl_client_complete(Client, -1, EFAULT);
        return;
    }
    // Taken from the queue only once the slot is known to be writable; after an EFAULT the URB can
    // still be reaped.
    UMockdevIoctlData* UrbData = Device->Done.front().Urb;
    Device->Done.pop_front();
    // Gives the client its own URB address back, by which it recognises the request.
    umockdev_ioctl_data_set_ptr(Slot, 0, UrbData);
    g_object_unref(UrbData);
    g_object_unref(Slot);
    umockdev_ioctl_client_complete(Client, 0, 0);
}

void CompleteCapabilities(UMockdevIoctlClient* Client, UMockdevIoctlData* Arg)
{
    UMockdevIoctlData* Caps = umockdev_ioctl_data_resolve(Arg, 0, sizeof(uint32_t), nullptr);
    if (Caps == nullptr) {
        umockdev_ioctl_client_complete(Client, -1, EFAULT);
        return;
    }
    // A zero mask offers the host none of the optional usbfs capabilities.
    std::memset(Caps->data, 0, sizeof(uint32_t));
    g_object_unref(Caps);
    umockdev_ioctl_client_complete(Client, 0, 0);
}

// Each branch completes the client exactly once, itself or through the function it calls; an ioctl
// left uncompleted would keep the calling program waiting.
gboolean MotorIoctlHandle(UMockdevIoctlBase* Base, UMockdevIoctlClient* Client)
{
    usbmotor::MotorDevice* Device = reinterpret_cast<MotorIoctl*>(Base)->Device;
    UMockdevIoctlData* Arg = umockdev_ioctl_client_get_arg(Client);
    switch (umockdev_ioctl_client_get_request(Client)) {
    case USBDEVFS_GET_CAPABILITIES:
        CompleteCapabilities(Client, Arg);
        break;
    case USBDEVFS_CLAIMINTERFACE:
        Device->Claim();
        umockdev_ioctl_client_complete(Client, 0, 0);
        break;
    case USBDEVFS_RELEASEINTERFACE:
        Device->Release();
        umockdev_ioctl_client_complete(Client, 0, 0);
        break;
    case USBDEVFS_SUBMITURB:
        CompleteSubmit(Device, Client, Arg);
        break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        CompleteReap(Device, Client, Arg);
        break;
    case USBDEVFS_DISCARDURB:
        CompleteDiscard(Device, Client, Arg);
        break;
    default:
        // The error the kernel gives for an ioctl a device does not know.
        umockdev_ioctl_client_complete(Client, -1, ENOTTY);
        break;
    }
    // Tells umockdev that the ioctl has been dealt with, which is why unknown requests are
    // completed above too.
    return TRUE;
}

void MotorIoctlFinalize(GObject* Object)
{
    usbmotor::MotorDevice* Device = reinterpret_cast<MotorIoctl*>(Object)->Device;
    // Null if the object goes before AddMotorDevice has given it a device.
    if (Device != nullptr) {
        for (usbmotor::MotorDevice::Answered& A : Device->Done)
            g_object_unref(A.Urb);
        Device->Done.clear();
    }
    // GObject requires the parent's finalizer to be called, and last, as it tears down the base
    // part of the object.
    G_OBJECT_CLASS(motor_ioctl_parent_class)->finalize(Object);
}

} // namespace

static void motor_ioctl_class_init(MotorIoctlClass* Class)
{
    UMOCKDEV_IOCTL_BASE_CLASS(Class)->handle_ioctl = MotorIoctlHandle;
    G_OBJECT_CLASS(Class)->finalize = MotorIoctlFinalize;
}

static void motor_ioctl_init(MotorIoctl* Self)
{
    Self->Device = nullptr;
}

namespace usbmotor {

struct MotorModel::Testbed {
    UMockdevTestbed* Bed = nullptr;
    // One reference per handler is held here and released in the destructor, ahead of the testbed.
    std::vector<MotorIoctl*> Handlers;

    ~Testbed()
    {
        for (MotorIoctl* Handler : Handlers)
            g_object_unref(Handler);
        if (Bed != nullptr)
            g_object_unref(Bed);
    }
};

// A failure in Build does not throw: it leaves its text in Error_ and the model with fewer
// devices.
MotorModel::MotorModel(const Options& Settings) : Bed(new Testbed)
{
    Build(Settings);
}

MotorModel::~MotorModel()
{
    Bed.reset(); // handlers go before the devices they answer for
}

void MotorModel::Build(const Options& Settings)
{
    Bed->Bed = umockdev_testbed_new();
    gchar* Root = umockdev_testbed_get_root_dir(Bed->Bed);
    RootDir_ = Root;
    g_free(Root);

    AddOtherDevice();
    // Numbers are handed out in order: the first motor is device 10, or 11 when an unreadable
    // device has taken 10.
    int DevNum = FirstMotorDevNum;
    if (Settings.Fault.UnreadableDescriptor)
        AddUnreadableDevice(DevNum++);
    // The hub, and the unreadable device if asked for, are on the bus even then.
    if (Settings.Fault.NoDevice)
        return;
    const int Count = Settings.Fault.TwoDevices ? 2 : 1;
    for (int i = 0; i < Count; i++)
        if (!AddMotorDevice(Settings, DevNum++))
            return;
}

namespace {

// Returns the sysfs path, which the caller frees with g_free, or null when the testbed refuses the
// device.
gchar* AddUsbDevice(UMockdevTestbed* Bed, const char* Name, int DeviceNumber, const char* Vendor,
                    const char* Product, const uint8_t* Descriptors, size_t DescriptorSize)
{
    const std::string Path = DevicePath(DeviceNumber);
    const std::string Bus = Line(UsbBus);
    const std::string Dev = Line(DeviceNumber);
    // Linux numbers USB nodes with 128 minors per bus: device 10 on bus 1 is "189:9".
    const std::string Node = std::to_string(UsbDevMajor) + ":" + std::to_string((UsbBus - 1) * 128 + DeviceNumber - 1) + "\n";
    const std::string VendorLine = std::string(Vendor) + "\n";
    const std::string ProductLine = std::string(Product) + "\n";
    // Two lists follow, each ended by its own nullptr: first the sysfs attributes, then the uevent
    // properties.
    gchar* SysPath = umockdev_testbed_add_device(
        Bed, "usb", Name, nullptr,
        "idVendor", VendorLine.c_str(), "idProduct", ProductLine.c_str(), "busnum", Bus.c_str(),
        "devnum", Dev.c_str(), "speed", "12\n", "bConfigurationValue", "1\n", "dev", Node.c_str(), nullptr,
        "DEVNAME", Path.c_str(), "DEVTYPE", "usb_device", "SUBSYSTEM", "usb", nullptr);
    if (SysPath == nullptr)
        return nullptr;
    // The testbed records the node's numbers; the node itself is ours to make.
    gchar* Root = umockdev_testbed_get_root_dir(Bed);
    const std::string NodeFile = std::string(Root) + Path;
    g_free(Root);
    gchar* Folder = g_path_get_dirname(NodeFile.c_str());
    g_mkdir_with_parents(Folder, 0755);
    g_free(Folder);
    g_file_set_contents(NodeFile.c_str(), "", 0, nullptr);
    // Set as binary with an explicit size, because the descriptors contain zero bytes and may be
    // cut short on purpose.
    umockdev_testbed_set_attribute_binary(Bed, SysPath, "descriptors", const_cast<guint8*>(Descriptors),
                                              static_cast<gssize>(DescriptorSize));
    return SysPath;
}

} // namespace

void MotorModel::AddOtherDevice()
{
    g_free(AddUsbDevice(Bed->Bed, "usb1", HubDevNum, "1d6b", "0002", HubDescriptors, sizeof HubDescriptors));
}

// Carries the motor's vendor and product numbers but gets no ioctl handler and no entry in
// Devices, so DeviceCount leaves it out.
void MotorModel::AddUnreadableDevice(int DeviceNumber)
{
    const std::string Name = "1-" + std::to_string(DeviceNumber);
    g_free(AddUsbDevice(Bed->Bed, Name.c_str(), DeviceNumber, "045e", "02b0", MotorDescriptors,
                        UnreadableDescriptorSize));
}

bool MotorModel::AddMotorDevice(const Options& Settings, int DeviceNumber)
{
    const std::string Name = "1-" + std::to_string(DeviceNumber);
    gchar* SysPath = AddUsbDevice(Bed->Bed, Name.c_str(), DeviceNumber, "045e", "02b0", MotorDescriptors,
                                  sizeof MotorDescriptors);
    if (SysPath == nullptr) {
        Error_ = "cannot add the motor device to the testbed";
        return false;
    }
    g_free(SysPath);
    Devices.emplace_back(new MotorDevice(Settings, DeviceNumber));

    const std::string Path = DevicePath(DeviceNumber);
    MotorIoctl* Handler = static_cast<MotorIoctl*>(g_object_new(motor_ioctl_get_type(), nullptr));
    // Stays valid when Devices grows, since each MotorDevice is allocated on its own.
    Handler->Device = Devices.back().get();
    // Stored before the attach, so the handler is released even if that fails.
    Bed->Handlers.push_back(Handler);
    GError* Failure = nullptr;
    if (!umockdev_testbed_attach_ioctl(Bed->Bed, Path.c_str(), UMOCKDEV_IOCTL_BASE(Handler), &Failure)) {
        Error_ = std::string("cannot attach the usbfs handler: ") + (Failure ? Failure->message : "?");
        g_clear_error(&Failure);
        return false;
    }
    if (Settings.Fault.FailOpen) {
        // A directory where the node should be: open(O_RDWR) fails with EISDIR.
        const std::string Node = RootDir_ + Path;
        // mkdir fails on a name that exists, so the node file made by AddUsbDevice has to go
        // first.
        unlink(Node.c_str());
        mkdir(Node.c_str(), 0700);
    }
    return true;
}

int MotorModel::DeviceCount() const
{
    return static_cast<int>(Devices.size());
}

// Returns a copy taken under the device's lock; an Index out of range throws std::out_of_range.
DeviceRecord MotorModel::Record(int Index) const
{
    return Devices.at(static_cast<size_t>(Index))->Snapshot();
}

// Returns the index that Record and SetTiltPosition take, or -1 when no motor has these numbers.
int MotorModel::FindDevice(int BusNumber, int DeviceNumber) const
{
    for (size_t i = 0; i < Devices.size(); i++) {
        const DeviceRecord R = Devices[i]->Snapshot();
        if (R.BusNumber == BusNumber && R.DeviceNumber == DeviceNumber)
            return static_cast<int>(i);
    }
    return -1;
}

void MotorModel::SetTiltPosition(int Index, int HalfDegrees)
{
    Devices.at(static_cast<size_t>(Index))->PlaceTilt(HalfDegrees);
}

void MotorModel::SetLedListener(RequestListener Listener)
{
    LedListener = std::move(Listener);
    ApplyListeners();
}

void MotorModel::SetTiltListener(RequestListener Listener)
{
    TiltListener = std::move(Listener);
    ApplyListeners();
}

// Hands both listeners to every motor, so setting one keeps the other. The motors are all created
// in the constructor, so none is missed.
void MotorModel::ApplyListeners()
{
    for (auto& Device : Devices)
        Device->SetListeners(LedListener, TiltListener);
}

} // namespace usbmotor
