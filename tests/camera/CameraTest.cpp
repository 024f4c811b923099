// The camera driver against the real OpenNI library and the simulated Kinect
// module: start-up codes, release order, frames, point cloud and capture files.
// Every test runs under with-sim-openni, without the USB motor model, so a
// camera whose streams open ends its start-up with -6.
#include "DepthRig.h"
#include "OpenNiSpy.h"
#include "SimScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

// Takes DepthRig through start-up, frame, cloud and save, and compares what comes out with values
// worked out apart from it. The expected pixels are computed by SimScene from a position and a
// frame number, so a test asks OpenNI for the frame IDs of the maps the rig holds. The CameraTest
// fixture owns the rig, a temporary folder and the list of files to delete; Open() starts a new
// rig, OpenStreams() also acquires a frame, and ConvertToCloud() must follow before a cloud is
// compared or saved. Release order is read from the spy's log, and leaks from the simulated
// module's count of live nodes.
struct DepthRigInspector {
    static XnContext* Context(const DepthRig& r) { return r.pContext; }
    static XnNodeHandle Script(const DepthRig& r) { return r.hScriptNode; }
    static XnNodeHandle Depth(const DepthRig& r) { return r.hDepth; }
    static XnNodeHandle Image(const DepthRig& r) { return r.hImage; }
    static const void* DepthMetaData(const DepthRig& r) { return r.pDepthMD; }
    static const void* ImageMetaData(const DepthRig& r) { return r.pImageMD; }
    static const void* DeviceList(const DepthRig& r) { return r.devs; }
    static const void* Device(const DepthRig& r) { return r.dev; }
};

namespace {

using Inspector = DepthRigInspector;
using OpenNiSpy::Call;

const char* const CloseLine = "Close Kinect connection\n";
// Acquire() still gives 1 after this code, so the tests take it as the sign of a usable camera.
const char NoMotorDevice = -6;
// Room for the magic and sizes but not for a 640 x 480 frame in any of the three files.
const unsigned long SmallDisk_bytes = 128 * 1024;
// One page short of a 640 x 480 BMP (921654 bytes) and of a raw depth file (614416
// bytes): all but the last buffered bytes reach the disk.
const unsigned long NoRoomForBmpTail_bytes = 921600;
// This is exactly the 640 x 480 x 2 bytes of depth values; the 16 bytes of magic and sizes before
// them push the last 16 bytes past the end of the disk.
const unsigned long NoRoomForDepthTail_bytes = 614400;

static_assert(!std::is_copy_constructible<DepthRig>::value && !std::is_copy_assignable<DepthRig>::value,
              "a copy would release the camera's handles twice");

std::string SimFile(const std::string& Name)
{
    return std::string(SIM_OPENNI_DIR) + "/" + Name;
}

// A file that cannot be opened reads as an empty string, so the callers' size or content checks
// fail on it.
std::string ReadFile(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& Path)
{
    struct stat Info;
    return stat(Path.c_str(), &Info) == 0;
}

// Copies the bytes instead of casting the pointer, since offsets such as 10, 18 and 22 in a BMP
// are not aligned for a 4-byte value. The value is taken in the host's byte order. There is no
// bounds check: callers assert the size of Bytes first.
template <class T>
T Field(const std::string& Bytes, size_t Offset)
{
    T Value;
    memcpy(&Value, Bytes.data() + Offset, sizeof(T));
    return Value;
}

// The stream's destructor flushes and closes the file, so the content can be seen by others once
// this returns.
void WriteFile(const std::string& Path, const std::string& Bytes)
{
    std::ofstream Out(Path, std::ios::binary);
    Out << Bytes;
}

// Whether this process still holds a descriptor on Path.
bool OpenInThisProcess(const std::string& Path)
{
    // Each descriptor appears here as a link to what it has open. The entries "." and ".." are not
    // links, so readlink() gives -1 for them and they are passed over.
    DIR* Fds = opendir("/proc/self/fd");
    if (Fds == nullptr)
        return false;
    bool Found = false;
    while (dirent* Entry = readdir(Fds)) {
        char Target[PATH_MAX];
        const std::string Link = std::string("/proc/self/fd/") + Entry->d_name;
        // readlink() adds no NUL, so the string below is built from the returned length. The
        // comparison is on the exact text, so Path must be absolute, as the kernel reports it.
        const ssize_t Size = readlink(Link.c_str(), Target, sizeof(Target) - 1);
        if (Size > 0 && Path == std::string(Target, static_cast<size_t>(Size)))
            Found = true;
    }
    closedir(Fds);
    return Found;
}

// Picks the save method under test, so that one test body can run over all three file kinds.
enum class Writer { Image, Depth, Cloud };

const char* WriterName(Writer W)
{
    switch (W) {
    case Writer::Image:
        return "image";
    case Writer::Depth:
        return "depth";
    case Writer::Cloud:
        return "cloud";
    }
    return "?";
}

char Save(DepthRig& Rig, Writer W, const std::string& File)
{
    switch (W) {
    case Writer::Image:
        return Rig.SaveImage(File.c_str());
    case Writer::Depth:
        return Rig.SaveDepth(File.c_str());
    case Writer::Cloud:
        return Rig.SaveCloud(File.c_str());
    }
    // Reached only with a value outside the enum; 0 is none of the codes the tests expect, so such
    // a call fails its check.
    return 0;
}

// The BMP Qt writes for an RGB map: 24-bit, bottom row first, B,G,R, rows padded to 4 bytes.
void ExpectBmpOf(const std::string& Bmp, const XnUInt8* Map, unsigned Width, unsigned Height)
{
    // Rounds a row up to a multiple of 4 bytes: 5 pixels take 15 bytes and a stride of (15 + 3) /
    // 4 * 4 = 16, while 4 pixels take 12 and stay at 12.
    const size_t Stride = (Width * 3 + 3) / 4 * 4;
    // The file header has 14 bytes and the info header 40; with these present, the field reads
    // below stay inside the string.
    ASSERT_GE(Bmp.size(), 54u);
    ASSERT_EQ(Bmp.substr(0, 2), "BM");
    ASSERT_EQ(Field<int32_t>(Bmp, 18), static_cast<int32_t>(Width));
    ASSERT_EQ(Field<int32_t>(Bmp, 22), static_cast<int32_t>(Height)); // positive: bottom row first
    ASSERT_EQ(Field<uint16_t>(Bmp, 28), 24);
    // The start of the pixels is taken from the file's own header rather than assumed to be 54.
    const uint32_t Pixels = Field<uint32_t>(Bmp, 10);
    ASSERT_EQ(Bmp.size(), Pixels + Stride * Height);
    for (unsigned y = 0; y < Height; y++) {
        for (unsigned x = 0; x < Width; x++) {
            // Row y of the map is stored Height - 1 - y rows into the file. In a 5 x 3 image,
            // pixel (1, 0) lies 2 * 16 + 3 = 35 bytes after the first stored pixel.
            const unsigned char* Stored =
                reinterpret_cast<const unsigned char*>(Bmp.data()) + Pixels + (Height - 1 - y) * Stride + x * 3;
            const XnUInt8* Pixel = Map + (y * Width + x) * 3;
            // The map holds R,G,B and the file B,G,R, so bytes 0 and 2 are compared crosswise.
            // ASSERT leaves at the first wrong pixel, which keeps a bad image from printing a
            // message for each of its pixels.
            ASSERT_TRUE(Stored[0] == Pixel[2] && Stored[1] == Pixel[1] && Stored[2] == Pixel[0]) << x << "," << y;
        }
    }
}

// A colour map set by hand, of any size: each byte different from its neighbours.
struct HandImage {
    HandImage(unsigned W, unsigned H) : Width(W), Height(H), Bytes(W * H * 3)
    {
        // The values run 1, 8, 15 and wrap at 256. As 7 and 256 share no factor, no value comes
        // back within 256 bytes; the largest map used here, 7 x 4, has 84, so a swapped channel or
        // shifted row shows.
        for (size_t i = 0; i < Bytes.size(); i++)
            Bytes[i] = static_cast<XnUInt8>(i * 7 + 1);
    }
    // Gives the rig a pointer to Bytes, not a copy, so this object must outlive the saving of the
    // image.
    void PutInto(DepthRig& Rig) const
    {
        Rig.pImage = Bytes.data();
        Rig.ImageWidth = Width;
        Rig.ImageHeight = Height;
    }
    unsigned Width;
    unsigned Height;
    std::vector<XnUInt8> Bytes;
};

// A test name from a file name: letters and digits, the rest as underscores.
std::string TestName(std::string Text)
{
    // GoogleTest accepts only letters, digits and underscores in a parameter name:
    // "camera-no-image.xml" becomes "camera_no_image_xml". The cast matters because isalnum() is
    // undefined for a negative char.
    for (char& c : Text)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return Text;
}

// Generator nodes alive in the simulated module, read from the module itself.
int LiveSimNodes()
{
    // Opening a module that is already loaded gives the same instance, so this reads the counter
    // that OpenNI's nodes change. The handle is static and is not closed, which keeps the module
    // and Count valid for later calls.
    static void* Module = dlopen(SIM_OPENNI_MODULE, RTLD_NOW);
    static auto Count = reinterpret_cast<int (*)()>(dlsym(Module, "TalvornSimCamera_LiveNodes"));
    return Count();
}

// Points[i] and Colours[i] belong to the same pixel, as PointsCloud and ColorsCloud do in the rig.
struct ExpectedCloud {
    std::vector<XnPoint3D> Points;
    std::vector<XnRGB24Pixel> Colours;
};

// The scene's readings in raster order over Width x Height, as real-world points.
ExpectedCloud SceneCloud(XnNodeHandle Depth, unsigned Width, unsigned Height, uint32_t DepthFrame,
                         uint32_t ImageFrame)
{
    // Depth and image have their own frame numbers, so each lookup below uses the one of its
    // stream.
    ExpectedCloud Cloud;
    for (unsigned y = 0; y < Height; y++)
        for (unsigned x = 0; x < Width; x++) {
            const uint16_t d = SimScene::DepthAt(x, y, DepthFrame, false);
            // A depth of 0 stands for no reading. It adds neither a point nor a colour, which
            // keeps the two lists in step.
            if (d == 0)
                continue;
            // The point is first stored in projective form, pixel column and row with the depth as
            // Z; the call after the loops turns the whole list into real-world coordinates in
            // place.
            Cloud.Points.push_back({static_cast<XnFloat>(x), static_cast<XnFloat>(y), static_cast<XnFloat>(d)});
            const SimScene::Colour c = SimScene::ColourAt(x, y, ImageFrame);
            Cloud.Colours.push_back({c.Red, c.Green, c.Blue});
        }
    // With no points there is nothing to convert, and data() of an empty vector may be null.
    if (!Cloud.Points.empty())
        xnConvertProjectiveToRealWorld(Depth, Cloud.Points.size(), Cloud.Points.data(), Cloud.Points.data());
    return Cloud;
}

void ExpectCloud(const DepthRig& Rig, const ExpectedCloud& Expected)
{
    // The count is asserted first, so the loop reads only the entries that this conversion filled.
    ASSERT_EQ(Rig.NbPointCloud, static_cast<int>(Expected.Points.size()));
    for (size_t i = 0; i < Expected.Points.size(); i++) {
        const XnPoint3D& p = Rig.PointsCloud[i];
        const XnRGB24Pixel& c = Rig.ColorsCloud[i];
        // Exact comparison of floats works here because the expected points went through the same
        // OpenNI conversion with the same input; a tolerance would hide a swapped or shifted
        // point.
        ASSERT_TRUE(p.X == Expected.Points[i].X && p.Y == Expected.Points[i].Y && p.Z == Expected.Points[i].Z)
            << "point " << i;
        ASSERT_TRUE(c.nRed == Expected.Colours[i].nRed && c.nGreen == Expected.Colours[i].nGreen &&
                    c.nBlue == Expected.Colours[i].nBlue)
            << "colour " << i;
    }
}

class CameraTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        OpenNiSpy::Reset();
        // A writable array is needed, since mkdtemp() replaces the six X characters in place.
        char Template[] = "/tmp/camera-test.XXXXXX";
        ASSERT_NE(mkdtemp(Template), nullptr);
        Folder = Template;
    }
    void TearDown() override
    {
        // The order matters: the rig closes first, then the files go, then the small disk is
        // unmounted so that its mount point can be removed, and rmdir() comes last because it
        // takes only an empty folder. Unlinking a file that was not created fails without effect.
        Rig.reset();
        for (const std::string& f : Written)
            unlink(f.c_str());
        if (!SmallDisk.empty()) {
            umount(SmallDisk.c_str());
            rmdir(SmallDisk.c_str());
        }
        rmdir(Folder.c_str());
    }

    // A size-limited tmpfs under the test folder; the test runs in with-sim-openni's mount namespace.
    std::string SmallDiskFolder(unsigned long Size_bytes)
    {
        // A test gets one small disk at most: a later call returns the same folder and ignores its
        // Size_bytes.
        if (SmallDisk.empty()) {
            const std::string Mount = Folder + "/small";
            const std::string Options = "size=" + std::to_string(Size_bytes);
            // ASSERT macros cannot be used in a function that returns a value, so these are EXPECT
            // checks.
            EXPECT_EQ(mkdir(Mount.c_str(), 0700), 0);
            EXPECT_EQ(mount("tmpfs", Mount.c_str(), "tmpfs", 0, Options.c_str()), 0)
                << "cannot mount a tmpfs: " << strerror(errno) << " (run under with-sim-openni)";
            SmallDisk = Mount;
        }
        return SmallDisk;
    }

    // The rig is 4.6 MB: it lives on the heap.
    char Open(const std::string& XmlName)
    {
        // Makes a new rig on each call. Tests of a second start-up therefore call Rig->Init()
        // themselves, on the rig that is already open.
        Rig.reset(new DepthRig());
        return Rig->Init(SimFile(XmlName).c_str());
    }
    // Leaves the rig with one acquired frame, which conversion and the save methods work on.
    void OpenStreams(const std::string& XmlName)
    {
        ASSERT_EQ(Open(XmlName), NoMotorDevice);
        ASSERT_EQ(Rig->Acquire(), 1);
    }
    // Also lists the file for removal. A file put into Folder without this would make the final
    // rmdir() fail and leave the folder behind.
    std::string Path(const std::string& Name)
    {
        Written.push_back(Folder + "/" + Name);
        return Written.back();
    }

    // Null until a test calls Open() or makes a rig itself.
    std::unique_ptr<DepthRig> Rig;
    std::string Folder;
    // Mount point of the size-limited disk, empty as long as none was asked for; TearDown()
    // unmounts on this condition.
    std::string SmallDisk;
    std::vector<std::string> Written;
};

struct InitCase {
    const char* Xml;
    char Code;
};

class InitCodeTest : public CameraTest, public ::testing::WithParamInterface<InitCase>
{
};

// Every failed start-up releases what it created and the destructor stays silent;
// a start-up that opened the streams is closed by the destructor with its line.
TEST_P(InitCodeTest, GivesItsCodeAndReleasesOnFailure)
{
    const InitCase Case = GetParam();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Open(Case.Xml), Case.Code);
    // Checked for a start-up that opened the streams too: the enumeration errors object must be
    // freed on success as well as on failure.
    EXPECT_EQ(OpenNiSpy::LiveEnumerationErrors(), 0);
    // The two nodes are depth and image. After a failure the count must be 0 while the rig still
    // exists, which shows that Init() itself released them and not the destructor.
    EXPECT_EQ(LiveSimNodes(), Case.Code == NoMotorDevice ? 2 : 0);
    Rig.reset();
    EXPECT_EQ(LiveSimNodes(), 0);
    // The capture began before Init(), so start-up itself must print nothing either.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Case.Code == NoMotorDevice ? CloseLine : "");
}

// The codes go down from -2 as start-up gets further: the file, the depth node, the image node,
// the viewpoint, and last the motor device. A file with neither node gives -3, because the depth
// node is the first one missed.
INSTANTIATE_TEST_SUITE_P(Xml, InitCodeTest,
                         ::testing::Values(InitCase{"no-such-file.xml", -2}, InitCase{"camera-malformed.xml", -2},
                                           InitCase{"camera-no-nodes.xml", -3}, InitCase{"camera-no-depth.xml", -3},
                                           InitCase{"camera-no-image.xml", -4},
                                           InitCase{"camera-refuse-viewpoint.xml", -5},
                                           InitCase{"camera.xml", NoMotorDevice}),
                         [](const ::testing::TestParamInfo<InitCase>& Info) { return TestName(Info.param.Xml); });

// The robot's own camera file names no vendor, so any camera OpenNI knows will
// do: with only the simulated one registered, it must open both 640 x 480 streams.
TEST_F(CameraTest, ShippedCameraFileOpensBothStreams)
{
    testing::internal::CaptureStdout();
    // The path is passed to Init() directly, since Open() would look for the name in the
    // simulator's folder.
    Rig.reset(new DepthRig());
    ASSERT_EQ(Rig->Init(SHIPPED_CAMERA_XML), NoMotorDevice);
    ASSERT_EQ(Rig->Acquire(), 1);
    EXPECT_EQ(Rig->DepthWidth, 640u);
    EXPECT_EQ(Rig->DepthHeight, 480u);
    EXPECT_EQ(Rig->ImageWidth, 640u);
    EXPECT_EQ(Rig->ImageHeight, 480u);
    Rig.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), CloseLine);
}

TEST_F(CameraTest, FailedEnumerationErrorsAllocationGivesMinusOneAndOpensNothing)
{
    // Must be set before Open(), as the failure applies to the next allocation, which Init()
    // makes.
    OpenNiSpy::FailNextEnumerationErrorsAllocate();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Open("camera.xml"), -1);
    EXPECT_EQ(LiveSimNodes(), 0);
    Rig.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

struct SecondInitCase {
    const char* Xml;
    char Code;
    int LiveNodes;       // after the second start-up
    const char* Output;  // of the destructor
};

// GoogleTest calls this to show the parameter in its messages; without it the struct would appear
// as raw bytes.
void PrintTo(const SecondInitCase& C, std::ostream* Out)
{
    *Out << C.Xml;
}

class SecondInitTest : public CameraTest, public ::testing::WithParamInterface<SecondInitCase>
{
};

// A second start-up begins from "not connected": the first one's camera is
// closed first, and only what the second one opened is closed at the end.
TEST_P(SecondInitTest, StartsFromNotConnected)
{
    const SecondInitCase Case = GetParam();
    ASSERT_EQ(Open("camera.xml"), NoMotorDevice);
    // The capture covers the closing of the first camera inside Init() as well. The cases with
    // empty output show that this closing is silent, and the last one that CloseLine comes just
    // once, from the destructor.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Rig->Init(SimFile(Case.Xml).c_str()), Case.Code);
    // For the file that opens again this is 2, not 4: the first pair of nodes is gone before the
    // new pair counts.
    EXPECT_EQ(LiveSimNodes(), Case.LiveNodes);
    Rig.reset();
    EXPECT_EQ(LiveSimNodes(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Case.Output);
}

INSTANTIATE_TEST_SUITE_P(Xml, SecondInitTest,
                         ::testing::Values(SecondInitCase{"no-such-file.xml", -2, 0, ""},
                                           SecondInitCase{"camera-no-image.xml", -4, 0, ""},
                                           SecondInitCase{"camera-refuse-viewpoint.xml", -5, 0, ""},
                                           SecondInitCase{"camera.xml", NoMotorDevice, 2, CloseLine}),
                         [](const ::testing::TestParamInfo<SecondInitCase>& Info) { return TestName(Info.param.Xml); });

TEST_F(CameraTest, CloseReleasesInOrderOnceAndThenTheMotorDevice)
{
    ASSERT_EQ(Open("camera.xml"), NoMotorDevice);
    // Noted while the rig is alive, for comparison after it is gone. No ReleaseInterface is listed
    // because no motor device was opened, which the check of Device below confirms.
    const std::vector<OpenNiSpy::Event> Expected = {
        {Call::FreeDepthMetaData, Inspector::DepthMetaData(*Rig)},
        {Call::FreeImageMetaData, Inspector::ImageMetaData(*Rig)},
        {Call::ReleaseNode, Inspector::Depth(*Rig)},
        {Call::ReleaseNode, Inspector::Image(*Rig)},
        {Call::ReleaseNode, Inspector::Script(*Rig)},
        {Call::ReleaseContext, Inspector::Context(*Rig)},
    };
    const void* DeviceList = Inspector::DeviceList(*Rig);
    ASSERT_EQ(Inspector::Device(*Rig), nullptr);
    testing::internal::CaptureStdout();
    Rig.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), CloseLine);

    // A copy, so that the device list event, present only when libusb gave a list, can be taken
    // off and the rest compared with one fixed sequence.
    std::vector<OpenNiSpy::Event> Seen = OpenNiSpy::Events();
    if (DeviceList != nullptr) { // libusb listed the devices: the list goes last
        ASSERT_FALSE(Seen.empty());
        EXPECT_TRUE((Seen.back() == OpenNiSpy::Event{Call::FreeDeviceList, DeviceList}));
        Seen.pop_back();
    }
    EXPECT_EQ(Seen, Expected);
}

TEST_F(CameraTest, ViewpointFailureReleasesEverythingInCloseOrder)
{
    ASSERT_EQ(Open("camera-refuse-viewpoint.xml"), -5);
    // Only the kinds of call are compared: Init() released everything before it returned, so the
    // test had no chance to note the handles. The three ReleaseNode calls are for depth, image and
    // script, in the order that closing uses.
    const std::vector<Call> Expected = {Call::FreeDepthMetaData, Call::FreeImageMetaData, Call::ReleaseNode,
                                        Call::ReleaseNode,       Call::ReleaseNode,       Call::ReleaseContext};
    std::vector<Call> Seen;
    for (const OpenNiSpy::Event& e : OpenNiSpy::Events())
        Seen.push_back(e.What);
    EXPECT_EQ(Seen, Expected);
}

TEST_F(CameraTest, FreshCameraHasNoFrameAndSavesNoImage)
{
    Rig.reset(new DepthRig());
    EXPECT_EQ(Rig->DepthWidth, 0u);
    EXPECT_EQ(Rig->DepthHeight, 0u);
    EXPECT_EQ(Rig->ImageWidth, 0u);
    EXPECT_EQ(Rig->ImageHeight, 0u);
    const std::string Bmp = Path("none.bmp");
    // With no colour map the save must fail before it creates the file, not leave an empty one.
    EXPECT_EQ(Rig->SaveImage(Bmp.c_str()), -1);
    EXPECT_FALSE(Exists(Bmp));
}

TEST_F(CameraTest, AcquireTakesOpenNisBuffersOfTheSceneWithoutCopying)
{
    ASSERT_EQ(Open("camera.xml"), NoMotorDevice);
    // Several frames are taken because a pointer kept from the first Acquire() could still look
    // right after just one.
    for (int Frame = 0; Frame < 3; Frame++) {
        ASSERT_EQ(Rig->Acquire(), 1);
        XnNodeHandle Depth = Inspector::Depth(*Rig);
        XnNodeHandle Image = Inspector::Image(*Rig);
        // Equal addresses show that the rig points into OpenNI's own buffers.
        EXPECT_EQ(Rig->pDepth, xnGetDepthMap(Depth));
        EXPECT_EQ(Rig->pImage, xnGetImageMap(Image));
        ASSERT_EQ(Rig->DepthWidth, SimScene::FullWidth);
        ASSERT_EQ(Rig->DepthHeight, SimScene::FullHeight);
        ASSERT_EQ(Rig->ImageWidth, SimScene::FullWidth);
        ASSERT_EQ(Rig->ImageHeight, SimScene::FullHeight);
        const uint32_t DepthFrame = xnGetFrameID(Depth);
        const uint32_t ImageFrame = xnGetFrameID(Image);
        for (unsigned y = 0; y < SimScene::FullHeight; y++) {
            for (unsigned x = 0; x < SimScene::FullWidth; x++) {
                // Both maps are in raster order, one value per pixel for depth and three bytes for
                // colour: pixel (2, 1) is depth entry 642 and colour bytes 1926 to 1928.
                const unsigned i = y * SimScene::FullWidth + x;
                const SimScene::Colour c = SimScene::ColourAt(x, y, ImageFrame);
                ASSERT_EQ(Rig->pDepth[i], SimScene::DepthAt(x, y, DepthFrame, false)) << x << "," << y;
                ASSERT_TRUE(Rig->pImage[3 * i] == c.Red && Rig->pImage[3 * i + 1] == c.Green &&
                            Rig->pImage[3 * i + 2] == c.Blue)
                    << x << "," << y;
            }
        }
    }
}

TEST_F(CameraTest, FailedAcquireKeepsThePreviousFrame)
{
    OpenStreams("camera-one-frame.xml"); // no new data after the first frame: OpenNI's wait times out
    // Noted before the failing call, which must leave the pointers as well as the sizes alone.
    const XnDepthPixel* Depth = Rig->pDepth;
    const XnUInt8* Image = Rig->pImage;
    EXPECT_EQ(Rig->Acquire(), -1);
    EXPECT_EQ(Rig->pDepth, Depth);
    EXPECT_EQ(Rig->pImage, Image);
    EXPECT_EQ(Rig->DepthWidth, SimScene::FullWidth);
    EXPECT_EQ(Rig->DepthHeight, SimScene::FullHeight);
    EXPECT_EQ(Rig->ImageWidth, SimScene::FullWidth);
    EXPECT_EQ(Rig->ImageHeight, SimScene::FullHeight);
}

TEST_F(CameraTest, CloudHoldsTheReadingsInRasterOrderAsRealWorldPoints)
{
    OpenStreams("camera.xml");
    Rig->ConvertToCloud();
    XnNodeHandle Depth = Inspector::Depth(*Rig);
    const ExpectedCloud Expected = SceneCloud(Depth, SimScene::FullWidth, SimScene::FullHeight, xnGetFrameID(Depth),
                                              xnGetFrameID(Inspector::Image(*Rig)));
    // If pixels without a reading were kept, the cloud would be full; this makes sure that the
    // scene puts the skipping of zeros to the test.
    ASSERT_LT(Expected.Points.size(), size_t(DepthRig::CloudCapacity)); // the scene has holes
    ExpectCloud(*Rig, Expected);
    EXPECT_NE(Rig->PointsCloud[0].X, 0.0f); // the field of view reached the conversion
}

// Each conversion starts from an empty cloud: a frame with three readings after a full one gives three points.
TEST_F(CameraTest, SecondConversionStartsFromAnEmptyCloud)
{
    OpenStreams("camera.xml");
    Rig->ConvertToCloud();
    // The first cloud must be larger than the second, or points left over from it could not show
    // up in the count.
    ASSERT_GT(Rig->NbPointCloud, 3);
    std::vector<XnDepthPixel> Sparse(SimScene::FullWidth * SimScene::FullHeight, 0);
    // Listed in raster order, since the cloud is compared index by index.
    const unsigned Readings[][3] = {{0, 0, 900}, {639, 0, 1200}, {5, 479, 2500}}; // x, y, depth
    // The index is row times width plus column: the reading at (5, 479) goes to 479 * 640 + 5 =
    // 306565.
    for (const auto& r : Readings)
        Sparse[r[1] * SimScene::FullWidth + r[0]] = static_cast<XnDepthPixel>(r[2]);
    // Only the depth map is replaced; the colours still come from the acquired frame, which is why
    // the expected ones are read from pImage at the same pixels.
    Rig->pDepth = Sparse.data();
    Rig->ConvertToCloud();
    ExpectedCloud Expected;
    for (const auto& r : Readings) {
        Expected.Points.push_back({static_cast<XnFloat>(r[0]), static_cast<XnFloat>(r[1]), static_cast<XnFloat>(r[2])});
        const XnUInt8* c = Rig->pImage + 3 * (r[1] * SimScene::FullWidth + r[0]);
        Expected.Colours.push_back({c[0], c[1], c[2]});
    }
    xnConvertProjectiveToRealWorld(Inspector::Depth(*Rig), Expected.Points.size(), Expected.Points.data(),
                                   Expected.Points.data());
    ExpectCloud(*Rig, Expected);
}

// Only the frame's own points are converted: the entries after them, which no
// frame set, are neither read nor changed.
TEST_F(CameraTest, ConversionLeavesTheEntriesPastTheCloudAlone)
{
    OpenStreams("camera.xml");
    const XnPoint3D Untouched = {1.0f, 2.0f, 3.0f};
    std::fill(Rig->PointsCloud, Rig->PointsCloud + DepthRig::CloudCapacity, Untouched);
    std::vector<XnDepthPixel> Sparse(SimScene::FullWidth * SimScene::FullHeight, 0);
    Sparse[100 * SimScene::FullWidth + 200] = 1500;
    Sparse[300 * SimScene::FullWidth + 400] = 2500;
    Rig->pDepth = Sparse.data();
    Rig->ConvertToCloud();
    ASSERT_EQ(Rig->NbPointCloud, 2);
    EXPECT_NE(Rig->PointsCloud[0].X, 200.0f) << "the frame's points were not converted";
    int Changed = 0;
    for (int i = Rig->NbPointCloud; i < DepthRig::CloudCapacity; i++) {
        const XnPoint3D& p = Rig->PointsCloud[i];
        Changed += p.X != Untouched.X || p.Y != Untouched.Y || p.Z != Untouched.Z;
    }
    EXPECT_EQ(Changed, 0);
}

// The frame arrays are one heap block of the constructor: where the system
// cannot give it, the driver refuses to start instead of crashing.
TEST(CameraArrays, NoRoomForTheArraysMakesInitRefuse)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator dies rather than fail under an address space limit";
#endif
    // In a process of its own: one that ran other tests first may hold freed heap
    // the arrays would fit in, whatever its address space limit.
    const char FreshProcess[] = "CAMERA_ARRAYS_FRESH_PROCESS";
    if (getenv(FreshProcess) == nullptr) {
        const pid_t Child = fork();
        ASSERT_GE(Child, 0);
        if (Child == 0) {
            setenv(FreshProcess, "1", 1);
            execl("/proc/self/exe", "camera_tests", "--gtest_filter=CameraArrays.NoRoomForTheArraysMakesInitRefuse",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int Status = 0;
        ASSERT_EQ(waitpid(Child, &Status, 0), Child);
        ASSERT_TRUE(WIFEXITED(Status)) << "the driver crashed: signal " << WTERMSIG(Status);
        EXPECT_EQ(WEXITSTATUS(Status), 0);
        return;
    }
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        // Room for what the process holds and a little more, not for 4.6 MB.
        long Pages = 0;
        FILE* Statm = fopen("/proc/self/statm", "r");
        if (Statm == nullptr || fscanf(Statm, "%ld", &Pages) != 1)
            _exit(10);
        fclose(Statm);
        const rlim_t Limit = static_cast<rlim_t>(Pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
        const struct rlimit Room = {Limit, Limit};
        if (setrlimit(RLIMIT_AS, &Room) != 0)
            _exit(11);
        DepthRig* Rig = new DepthRig;
        if (Rig->PointsCloud != nullptr || Rig->ColorsCloud != nullptr)
            _exit(12);
        _exit(Rig->Init((std::string(SIM_OPENNI_DIR) + "/camera.xml").c_str()) == -1 ? 0 : 13);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status)) << "the driver crashed: signal " << WTERMSIG(Status);
    EXPECT_EQ(WEXITSTATUS(Status), 0);
}

class SmallMapTest : public CameraTest, public ::testing::WithParamInterface<const char*>
{
};

// A map smaller than the 640 x 480 grid is walked only as far as both maps reach.
TEST_P(SmallMapTest, CloudCoversOnlyWhatBothMapsDeliver)
{
    OpenStreams(GetParam());
    Rig->ConvertToCloud();
    XnNodeHandle Depth = Inspector::Depth(*Rig);
    // The same area is expected whichever of the two maps is the small one. Colours are looked up
    // by column and row, so using one map's width to index the other would give wrong ones.
    const ExpectedCloud Expected = SceneCloud(Depth, SimScene::SmallWidth, SimScene::SmallHeight,
                                              xnGetFrameID(Depth), xnGetFrameID(Inspector::Image(*Rig)));
    ExpectCloud(*Rig, Expected);
}

INSTANTIATE_TEST_SUITE_P(Xml, SmallMapTest, ::testing::Values("camera-small-depth.xml", "camera-small-image.xml"),
                         [](const ::testing::TestParamInfo<const char*>& Info) { return TestName(Info.param); });

TEST_F(CameraTest, CaptureFilesHoldTheFrameByteForByte)
{
    OpenStreams("camera.xml");
    Rig->ConvertToCloud();
    const std::string DepthPath = Path("frame.depth");
    const std::string CloudPath = Path("frame.cloud");
    ASSERT_EQ(Rig->SaveDepth(DepthPath.c_str()), 1);
    ASSERT_EQ(Rig->SaveCloud(CloudPath.c_str()), 1);

    const size_t Pixels = SimScene::FullWidth * SimScene::FullHeight;
    const std::string DepthFile = ReadFile(DepthPath);
    // 8 bytes of magic, two 4-byte sizes and 640 * 480 * 2 bytes of depth: 16 + 614400.
    ASSERT_EQ(DepthFile.size(), 614416u);
    EXPECT_EQ(DepthFile.substr(0, 8), "DEPTHRAW");
    EXPECT_EQ(Field<uint32_t>(DepthFile, 8), SimScene::FullWidth);
    EXPECT_EQ(Field<uint32_t>(DepthFile, 12), SimScene::FullHeight);
    EXPECT_EQ(memcmp(DepthFile.data() + 16, Rig->pDepth, Pixels * 2), 0);

    const size_t N = static_cast<size_t>(Rig->NbPointCloud);
    const std::string CloudFile = ReadFile(CloudPath);
    // 8 bytes of magic and a 4-byte count, then 12 bytes per point and 3 per colour. All points
    // come before all colours: with N = 2 the points start at byte 12, the colours at 36, and the
    // file ends at 42.
    ASSERT_EQ(CloudFile.size(), 12 + 15 * N);
    EXPECT_EQ(CloudFile.substr(0, 8), "CLOUD3D_");
    EXPECT_EQ(Field<int32_t>(CloudFile, 8), Rig->NbPointCloud);
    EXPECT_EQ(memcmp(CloudFile.data() + 12, Rig->PointsCloud, 12 * N), 0);
    EXPECT_EQ(memcmp(CloudFile.data() + 12 + 12 * N, Rig->ColorsCloud, 3 * N), 0);
}

TEST_F(CameraTest, BmpPixelsAreTheColourMap)
{
    OpenStreams("camera.xml");
    const std::string BmpPath = Path("frame.bmp");
    ASSERT_EQ(Rig->SaveImage(BmpPath.c_str()), 1);
    const std::string Bmp = ReadFile(BmpPath);
    // 54 bytes of headers and 480 rows of 1920. As 1920 is a multiple of 4, this image has no row
    // padding; ImageSizeTest covers the widths that do.
    ASSERT_EQ(Bmp.size(), 921654u);
    ExpectBmpOf(Bmp, Rig->pImage, SimScene::FullWidth, SimScene::FullHeight);
}

struct ImageSizeCase {
    unsigned Width;
    unsigned Height;
};

void PrintTo(const ImageSizeCase& C, std::ostream* Out)
{
    *Out << C.Width << " x " << C.Height;
}

class ImageSizeTest : public CameraTest, public ::testing::WithParamInterface<ImageSizeCase>
{
};

// The map's rows have nothing between them, whatever padding the BMP rows need.
TEST_P(ImageSizeTest, BmpPixelsAreTheColourMapWhateverTheRowLength)
{
    const ImageSizeCase Case = GetParam();
    // No Init() here: SaveImage() needs just the map pointer and the two sizes that PutInto()
    // sets.
    Rig.reset(new DepthRig());
    const HandImage Image(Case.Width, Case.Height);
    Image.PutInto(*Rig);
    const std::string BmpPath = Path("hand.bmp");
    ASSERT_EQ(Rig->SaveImage(BmpPath.c_str()), 1);
    ExpectBmpOf(ReadFile(BmpPath), Image.Bytes.data(), Case.Width, Case.Height);
}

// The rows take 3, 15, 18, 21 and 12 bytes and so need 1, 1, 2, 3 and 0 bytes of padding, which
// covers each possible amount.
INSTANTIATE_TEST_SUITE_P(Rows, ImageSizeTest,
                         ::testing::Values(ImageSizeCase{1, 1}, ImageSizeCase{5, 3}, ImageSizeCase{6, 2},
                                           ImageSizeCase{7, 4}, ImageSizeCase{4, 3}),
                         [](const ::testing::TestParamInfo<ImageSizeCase>& Info) {
                             return std::to_string(Info.param.Width) + "x" + std::to_string(Info.param.Height);
                         });

void PrintTo(Writer W, std::ostream* Out)
{
    *Out << WriterName(W);
}

class ReplacedFileTest : public CameraTest, public ::testing::WithParamInterface<Writer>
{
};

// An existing longer file is emptied first: nothing of it may trail the new content.
TEST_P(ReplacedFileTest, LongerExistingFileIsEmptied)
{
    OpenStreams("camera.xml");
    Rig->ConvertToCloud();
    const std::string Fresh = Path("fresh");
    const std::string Replaced = Path("replaced");
    // No frame is acquired between the two saves, so the fresh file is an exact reference for the
    // replaced one.
    ASSERT_EQ(Save(*Rig, GetParam(), Fresh), 1);
    const std::string Expected = ReadFile(Fresh);
    WriteFile(Replaced, std::string(Expected.size() * 2, '#'));
    ASSERT_EQ(Save(*Rig, GetParam(), Replaced), 1);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files, hundreds of kilobytes,
    // on a mismatch.
    EXPECT_TRUE(ReadFile(Replaced) == Expected) << "size " << ReadFile(Replaced).size() << " for " << Expected.size();
}

INSTANTIATE_TEST_SUITE_P(Writers, ReplacedFileTest, ::testing::Values(Writer::Image, Writer::Depth, Writer::Cloud),
                         [](const ::testing::TestParamInfo<Writer>& Info) { return WriterName(Info.param); });

// A cloud of no point is still a whole file: the magic and a count of 0.
TEST_F(CameraTest, EmptyCloudIsACompleteFile)
{
    OpenStreams("camera-blank.xml");
    Rig->ConvertToCloud();
    ASSERT_EQ(Rig->NbPointCloud, 0);
    const std::string CloudPath = Path("empty.cloud");
    ASSERT_EQ(Rig->SaveCloud(CloudPath.c_str()), 1);
    // The length is given because the string would otherwise end at the first NUL and lose the
    // four bytes of the count.
    EXPECT_EQ(ReadFile(CloudPath), std::string("CLOUD3D_\0\0\0\0", 12));
}

// Where a writer is sent to fail.
enum class Place {
    MissingFolder, // the file cannot be opened
    DevFull,       // every write that reaches the device fails
    SmallDisk,     // a tmpfs of Room_bytes: the first blocks fit, the whole file does not
};

// Room_bytes has a meaning for Place::SmallDisk alone and is 0 in the other rows, where the test
// name leaves it out.
struct WriterCase {
    const char* Xml;
    Writer What;
    Place Where;
    char Code;
    bool HandImage; // a 4 x 2 colour map set by hand: small enough for every buffer on the way
    unsigned long Room_bytes;
};

void PrintTo(const WriterCase& C, std::ostream* Out)
{
    *Out << C.Xml << " " << WriterName(C.What);
}

class WriterFailureTest : public CameraTest, public ::testing::WithParamInterface<WriterCase>
{
protected:
    std::string Target(Place Where, unsigned long Room_bytes)
    {
        switch (Where) {
        case Place::MissingFolder:
            // The folder "missing" is not created by any test, so opening the file fails.
            return Path("missing/frame");
        case Place::DevFull:
            // Not added to Written, since TearDown() would then try to unlink the device itself.
            return "/dev/full";
        case Place::SmallDisk:
            break;
        }
        const std::string File = SmallDiskFolder(Room_bytes) + "/frame";
        // Listed so that TearDown() deletes it before the disk is unmounted.
        Written.push_back(File);
        return File;
    }
};

// A lost write must not pass for a saved file, even when a buffer holds the blocks
// back; a failed writer leaves no descriptor open and creates nothing it cannot open.
TEST_P(WriterFailureTest, GivesItsCodeAndClosesTheFile)
{
    const WriterCase Case = GetParam();
    OpenStreams(Case.Xml);
    Rig->ConvertToCloud();
    // Declared at test level because the rig keeps a pointer into it until the save is over. Its
    // BMP has 54 + 2 * 12 = 78 bytes, so the error may not appear until a buffer is flushed.
    const HandImage Small(4, 2);
    if (Case.HandImage)
        Small.PutInto(*Rig);
    const std::string File = Target(Case.Where, Case.Room_bytes);
    EXPECT_EQ(Save(*Rig, Case.What, File), Case.Code);
    // Checked while the rig still exists, so the descriptor must have been closed by the save call
    // and not by the destructor.
    EXPECT_FALSE(OpenInThisProcess(File));
    // Other places are left out: on the small disk a partly written file may remain, and /dev/full
    // exists anyway.
    if (Case.Where == Place::MissingFolder) {
        EXPECT_FALSE(Exists(File));
    }
}

const char* PlaceName(Place Where)
{
    switch (Where) {
    case Place::MissingFolder:
        return "MissingFolder";
    case Place::DevFull:
        return "DevFull";
    case Place::SmallDisk:
        return "SmallDisk";
    }
    return "?";
}

// Depth and cloud tell a file that cannot be opened (-3) from a failed write (-4); the image
// writer gives -1 for both. The blank scene writes just the 12 bytes before the points, so its
// error too may come as late as the flush.
INSTANTIATE_TEST_SUITE_P(
    Files, WriterFailureTest,
    ::testing::Values(WriterCase{"camera.xml", Writer::Depth, Place::MissingFolder, -3, false, 0},
                      WriterCase{"camera.xml", Writer::Cloud, Place::MissingFolder, -3, false, 0},
                      WriterCase{"camera.xml", Writer::Image, Place::MissingFolder, -1, false, 0},
                      WriterCase{"camera.xml", Writer::Depth, Place::DevFull, -4, false, 0},
                      WriterCase{"camera.xml", Writer::Cloud, Place::DevFull, -4, false, 0},
                      WriterCase{"camera-blank.xml", Writer::Cloud, Place::DevFull, -4, false, 0},
                      WriterCase{"camera.xml", Writer::Image, Place::DevFull, -1, false, 0},
                      WriterCase{"camera.xml", Writer::Image, Place::DevFull, -1, true, 0},
                      WriterCase{"camera.xml", Writer::Depth, Place::SmallDisk, -4, false, SmallDisk_bytes},
                      WriterCase{"camera.xml", Writer::Cloud, Place::SmallDisk, -4, false, SmallDisk_bytes},
                      WriterCase{"camera.xml", Writer::Image, Place::SmallDisk, -1, false, SmallDisk_bytes},
                      WriterCase{"camera.xml", Writer::Depth, Place::SmallDisk, -4, false, NoRoomForDepthTail_bytes},
                      WriterCase{"camera.xml", Writer::Image, Place::SmallDisk, -1, false, NoRoomForBmpTail_bytes}),
    [](const ::testing::TestParamInfo<WriterCase>& Info) {
        // Names must be unique within the suite. Some rows differ only in the hand-made image or
        // in the room on the disk, so both go into the name, as in
        // "camera_xml_depth_SmallDisk_614400".
        return TestName(std::string(Info.param.Xml) + "_" + WriterName(Info.param.What) + "_" +
                        PlaceName(Info.param.Where) + (Info.param.HandImage ? "_small_image" : "") +
                        (Info.param.Room_bytes != 0 ? "_" + std::to_string(Info.param.Room_bytes) : ""));
    });

} // namespace
