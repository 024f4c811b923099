/*
 * Lets PCL's own programs read an export, so that a test judges what a PCL user gets: a PLY is
 * first turned into a PCD, and a PCD into ASCII text that is split into header and rows.
 */
#include "PclReader.h"
#include "CaptureHarness.h"

#include <gtest/gtest.h>

#include <sstream>

PclCloud ReadWithPcl(const std::string& Pcd, const std::string& Directory)
{
    PclCloud Cloud;
    const std::string Ascii = Directory + "/pcl-ascii.pcd";
    const CaptureRun Run = RunCommand({"/usr/bin/pcl_convert_pcd_ascii_binary", Pcd, Ascii, "0"}, Directory);
    // Read is still false here, which tells a failed conversion from a cloud without points.
    if (Run.ExitStatus != 0 || !Exists(Ascii))
        return Cloud;
    std::istringstream In(ReadFile(Ascii));
    std::string Line;
    while (std::getline(In, Line) && Line != "DATA ascii")
        Cloud.Header += Line + "\n";
    while (std::getline(In, Line)) {
        std::istringstream Fields(Line);
        std::vector<std::string> Row;
        for (std::string Field; Fields >> Field;)
            Row.push_back(Field);
        Cloud.Rows.push_back(Row);
    }
    Cloud.Read = true;
    return Cloud;
}

PclCloud ReadPlyWithPcl(const std::string& Ply, const std::string& Directory)
{
    const std::string Pcd = Directory + "/pcl-from-ply.pcd";
    const CaptureRun Run = RunCommand({"/usr/bin/pcl_ply2pcd", Ply, Pcd}, Directory);
    if (Run.ExitStatus != 0)
        return PclCloud();
    return ReadWithPcl(Pcd, Directory);
}

void ExpectOpticalPoint(const std::vector<std::string>& Row, float X_mm, float Y_mm, float Z_mm)
{
    ASSERT_GE(Row.size(), 3u);
    EXPECT_NEAR(std::stod(Row[0]), X_mm / 1000.0, 1e-5);
    // The sign changes because y turns downwards: 269.9 mm up becomes -0.2699 m.
    EXPECT_NEAR(std::stod(Row[1]), -Y_mm / 1000.0, 1e-5);
    EXPECT_NEAR(std::stod(Row[2]), Z_mm / 1000.0, 1e-5);
}
