// The camera driver with both of its halves present: the simulated Kinect
// streams (run under with-sim-openni) and the USB motor model (umockdev, in
// this process). Checks what only a connected motor device shows at close.
#include "DepthRig.h"
#include "OpenNiSpy.h"
#include "UsbMotorModel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// Hands out the rig's handles so that the tests can match them with the recorded release calls.
// Once the rig is gone they serve only for comparison.
struct DepthRigInspector {
    static XnContext* Context(const DepthRig& r) { return r.pContext; }
    static XnNodeHandle Script(const DepthRig& r) { return r.hScriptNode; }
    static XnNodeHandle Depth(const DepthRig& r) { return r.hDepth; }
    static XnNodeHandle Image(const DepthRig& r) { return r.hImage; }
    static const void* DepthMetaData(const DepthRig& r) { return r.pDepthMD; }
    static const void* ImageMetaData(const DepthRig& r) { return r.pImageMD; }
    static const void* DeviceList(const DepthRig& r) { return r.devs; }
    static libusb_device_handle* Device(const DepthRig& r) { return r.dev; }
};

namespace {

using Inspector = DepthRigInspector;
using OpenNiSpy::Call;

const char* const CloseLine = "Close Kinect connection\n";
const unsigned Watchdog_s = 60;

std::string CameraXml()
{
    return std::string(SIM_OPENNI_DIR) + "/camera.xml";
}

class CameraMotorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A test that hangs is ended by SIGALRM instead of blocking the whole run.
        alarm(Watchdog_s);
        // The recorded calls must start empty, since the tests compare the whole list and its
        // size.
        OpenNiSpy::Reset();
        usbmotor::Options O;
        O.TiltSpeed_deg_s = 1e6;
        Model.reset(new usbmotor::MotorModel(O));
        ASSERT_TRUE(Model->Ready()) << Model->Error();
    }
    void TearDown() override
    {
        // The rig goes first because closing it still talks to the simulated device.
        Rig.reset(); // closes its motor device and ends its libusb context
        Model.reset();
        alarm(0);
    }

    // With the motor model present a complete start-up gives 1; CameraTest.cpp, which has no
    // model, expects -6 for the same file.
    char Init()
    {
        return Rig->Init(CameraXml().c_str());
    }

    std::unique_ptr<usbmotor::MotorModel> Model;
    std::unique_ptr<DepthRig> Rig{new DepthRig};
};

TEST_F(CameraMotorTest, CloseReleasesTheStreamsInOrderThenTheInterfaceThenTheDeviceList)
{
    ASSERT_EQ(Init(), 1);
    ASSERT_NE(Inspector::DeviceList(*Rig), nullptr);
    // Built before the rig is destroyed, while its handles can still be read. As the whole list is
    // compared, it also shows that the start-up released nothing.
    const std::vector<OpenNiSpy::Event> Expected = {
        {Call::FreeDepthMetaData, Inspector::DepthMetaData(*Rig)},
        {Call::FreeImageMetaData, Inspector::ImageMetaData(*Rig)},
        {Call::ReleaseNode, Inspector::Depth(*Rig)},
        {Call::ReleaseNode, Inspector::Image(*Rig)},
        {Call::ReleaseNode, Inspector::Script(*Rig)},
        {Call::ReleaseContext, Inspector::Context(*Rig)},
        {Call::ReleaseInterface, Inspector::Device(*Rig)},
        {Call::FreeDeviceList, Inspector::DeviceList(*Rig)},
    };
    EXPECT_EQ(Model->Record(0).LedOptions, std::vector<uint16_t>{0});
    testing::internal::CaptureStdout();
    Rig.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), CloseLine);
    EXPECT_EQ(OpenNiSpy::Events(), Expected);
    // The spy saw the release call; this count shows that it reached the device, and only once.
    EXPECT_EQ(Model->Record(0).ReleaseCount, 1);
}

// A second start-up closes the first one, motor device included, before it opens anew.
TEST_F(CameraMotorTest, SecondStartUpReleasesTheFirstMotorDeviceFirst)
{
    ASSERT_EQ(Init(), 1);
    // Noted now because the second start-up replaces both.
    const void* FirstList = Inspector::DeviceList(*Rig);
    libusb_device_handle* FirstDevice = Inspector::Device(*Rig);
    ASSERT_EQ(Init(), 1);
    const std::vector<OpenNiSpy::Event>& Seen = OpenNiSpy::Events();
    // Closing the first start-up makes all eight calls: two for the metadata, three for the nodes
    // and one for the context, so the interface and the device list are at 6 and 7.
    ASSERT_EQ(Seen.size(), 8u);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_TRUE((Seen[6] == OpenNiSpy::Event{Call::ReleaseInterface, FirstDevice}));
    EXPECT_TRUE((Seen[7] == OpenNiSpy::Event{Call::FreeDeviceList, FirstList}));
    const usbmotor::DeviceRecord R = Model->Record(0);
    // Two claims against one release: the second start-up still holds the interface, until the
    // reset below brings the releases to 2.
    EXPECT_EQ(R.ClaimCount, 2);
    EXPECT_EQ(R.ReleaseCount, 1);
    EXPECT_EQ(R.LedOptions, (std::vector<uint16_t>{0, 0}));
    testing::internal::CaptureStdout();
    Rig.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), CloseLine);
    EXPECT_EQ(Model->Record(0).ReleaseCount, 2);
}

} // namespace
