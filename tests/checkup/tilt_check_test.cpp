// The camera check against the motor device model, through the real libusb
// under umockdev, with the board model acknowledging its errors. The tilt
// command stalls, so the tilt read back is where the device started.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BoardModel.h"
#include "CheckUp.h"
#include "UsbMotorModel.h"
#include "run_program.h"
#include "talvorn.h"
#include "transcript.h"

struct CheckUpInspector
{
    static void Kinect(CheckUp& Verif, Talvorn* Robot) { Verif.Check_Kinect(Robot); }
};

struct DepthRigInspector
{
    static int Open(DepthRig& Rig) { return Rig.OpenAuxDevice(); }
    static void Close(DepthRig& Rig) { Rig.CloseAuxDevice(); }
    static libusb_device_handle* Handle(DepthRig& Rig) { return Rig.dev; }
};

namespace {

const unsigned Watchdog_s = 150; // a motor model that stops answering hangs libusb

TempDirectory* Link = nullptr;
BoardModel* Board = nullptr;
Talvorn* Robot = nullptr;

struct TiltCase
{
    const char* Name;
    int Tilt_halfdeg;
    std::string RangeLine;
};

std::ostream& operator<<(std::ostream& Out, const TiltCase& Case) { return Out << Case.Name; }

class TiltLimits : public ::testing::TestWithParam<TiltCase>
{
protected:
    static void SetUpTestSuite()
    {
        if (Robot != nullptr)
            return;
        Link = new TempDirectory;
        BoardSettings Settings;
        Settings.AutoPressAfter = 3;
        Board = new BoardModel(Settings);
        ASSERT_TRUE(Board->Start(Link->Path() + "/board"));
        Talvorn* Connecting = new Talvorn;
        testing::internal::CaptureStdout();
        const char Connected = Connecting->Firmware.Init((Link->Path() + "/board").c_str());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(Connected, 1);
        Robot = Connecting;
    }

    void SetUp() override
    {
        if (Robot == nullptr)
            GTEST_SKIP() << "no board";
        alarm(Watchdog_s);
        usbmotor::Options Device;
        Device.InitialTilt_halfdeg = GetParam().Tilt_halfdeg;
        Device.Fault.StallSetTilt = true;
        Model.reset(new usbmotor::MotorModel(Device));
        ASSERT_TRUE(Model->Ready()) << Model->Error();
        Opened = true;
        ASSERT_EQ(DepthRigInspector::Open(Robot->Kinect), 1);
    }

    void TearDown() override
    {
        if (Opened) {
            DepthRigInspector::Close(Robot->Kinect);
            // The driver leaves the handle and libusb open (the program ends after its close).
            if (libusb_device_handle* Handle = DepthRigInspector::Handle(Robot->Kinect))
                libusb_close(Handle);
            libusb_exit(nullptr);
        }
        Model.reset();
        alarm(0);
    }

    std::unique_ptr<usbmotor::MotorModel> Model;
    bool Opened = false;
};

TEST_P(TiltLimits, AreAcceptedUpToOneAndAQuarter)
{
    CheckUp Verif;
    testing::internal::CaptureStdout();
    CheckUpInspector::Kinect(Verif, Robot);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Transcript()
                                                          .Acknowledged("Set kinect tilt inclination")
                                                          .Ok("Get kinect tilt inclination")
                                                          .Text(GetParam().RangeLine)
                                                          .Bytes());
}

// The driver reads the tilt in half degrees: 1.0 is the last value inside, 1.5 the first outside.
INSTANTIATE_TEST_SUITE_P(
    ReadBack, TiltLimits,
    ::testing::Values(
        TiltCase{"Level", 0, Transcript().Ok("Kinect inclination 0.000").Bytes()},
        TiltCase{"OneUp", 2, Transcript().Ok("Kinect inclination 1.000").Bytes()},
        TiltCase{"OneAndAHalfUp", 3, Transcript().Acknowledged("Kinect inclination value out of range 1.500").Bytes()},
        TiltCase{"OneDown", -2, Transcript().Ok("Kinect inclination -1.000").Bytes()},
        TiltCase{"OneAndAHalfDown", -3, Transcript().Acknowledged("Kinect inclination value out of range -1.500").Bytes()}),
    [](const ::testing::TestParamInfo<TiltCase>& Info) { return std::string(Info.param.Name); });

} // namespace
