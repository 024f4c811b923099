// A frame of the simulated camera captured by talvorn-capture, opened by PCL's
// programs as a PCL user would open it.
#include "CaptureHarness.h"
#include "PclReader.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string CaptureProgram = TALVORN_CAPTURE;
const std::string OpenNiWrapper = SIM_OPENNI_WRAPPER_PATH;
const std::string MotorHarness = USBMOTOR_HARNESS;
const std::string SimXmlDirectory = SIM_OPENNI_XML_DIR;
const int Width = 640, Height = 480;

class FrameExportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* Name : {"/config", "/bin", "/out"})
            ASSERT_EQ(mkdir((Work.Path() + Name).c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(Work.Path() + "/config/talvorn.conf",
                              "Robot_ID 4\nLidar_device " + Work.Path() + "/no-lidar\nData_directory " + Work.Path() +
                                  "\nKinect_config_file " + SimXmlDirectory + "/camera.xml\n"));
        const CaptureRun Run = RunCommand({OpenNiWrapper, MotorHarness, "--", CaptureProgram, "--no-scan", "--out",
                                           Work.Path() + "/out"},
                                          Work.Path() + "/bin");
        ASSERT_EQ(Run.ExitStatus, 0) << Run.Output << Run.Errors;
    }

    std::string Out(const std::string& Name) const { return Work.Path() + "/out/" + Name; }

    // The driver's depth map, from its own file: 16 bytes of header, then the map.
    std::vector<uint16_t> DepthMap() const
    {
        const std::string Bytes = ReadFile(Out("frame0001.depth"));
        std::vector<uint16_t> Map(size_t(Width) * Height);
        if (Bytes.size() == 16 + Map.size() * 2)
            memcpy(Map.data(), Bytes.data() + 16, Map.size() * 2);
        return Map;
    }

    ScratchDirectory Work;
};

// pcl_pcd2png takes only organised clouds: its picture is the camera's colour image.
TEST_F(FrameExportTest, Pcd2pngShowsTheCapturedScene)
{
    const CaptureRun Run =
        RunCommand({"/usr/bin/pcl_pcd2png", Out("frame0001.pcd"), Out("rgb.png")}, Work.Path());
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Output << Run.Errors;
    QImage Picture, Colour;
    ASSERT_TRUE(Picture.load(QString::fromStdString(Out("rgb.png"))));
    ASSERT_TRUE(Colour.load(QString::fromStdString(Out("frame0001.bmp"))));
    ASSERT_EQ(Picture.size(), Colour.size());
    int Wrong = 0;
    for (int y = 0; y < Height; y++)
        for (int x = 0; x < Width; x++)
            Wrong += Picture.pixel(x, y) != Colour.pixel(x, y);
    EXPECT_EQ(Wrong, 0);
}

// NaN exactly where the depth map has no reading; z in metres; x grows to the
// right and y downwards across the picture.
TEST_F(FrameExportTest, PcdPointsFollowThePixels)
{
    const std::vector<uint16_t> Map = DepthMap();
    const PclCloud Cloud = ReadWithPcl(Out("frame0001.pcd"), Work.Path());
    ASSERT_TRUE(Cloud.Read);
    ASSERT_EQ(Cloud.Rows.size(), Map.size());
    int Wrong = 0, Holes = 0;
    for (size_t i = 0; i < Map.size(); i++) {
        const std::vector<std::string>& Row = Cloud.Rows[i];
        const double Column = double(i % Width) - (Width - 1) / 2.0, Line = double(i / Width) - (Height - 1) / 2.0;
        if (Map[i] == 0) {
            Holes++;
            Wrong += Row[0] != "nan" || Row[1] != "nan" || Row[2] != "nan";
            continue;
        }
        const double x = std::stod(Row[0]), y = std::stod(Row[1]), z = std::stod(Row[2]);
        Wrong += std::abs(z - Map[i] / 1000.0) > 1e-6 || x * Column < 0 || y * Line < 0;
    }
    EXPECT_GT(Holes, 0);
    EXPECT_EQ(Wrong, 0);
}

} // namespace
