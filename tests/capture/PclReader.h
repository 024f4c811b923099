#ifndef PCL_READER_H
#define PCL_READER_H

#include <string>
#include <vector>

// A PCD file as PCL reads it: rewritten in ASCII by PCL's own converter, its
// header lines and one row of fields per point ("nan" stays as PCL writes it).
struct PclCloud
{
    bool Read = false;
    std::string Header;
    std::vector<std::vector<std::string>> Rows;
};

PclCloud ReadWithPcl(const std::string& Pcd, const std::string& Directory);

// A PLY file through pcl_ply2pcd, then as above.
PclCloud ReadPlyWithPcl(const std::string& Ply, const std::string& Directory);

// A row that holds, in metres in the optical frame (x right, y down, z forward),
// the point OpenNI gave in its real world (millimetres, x right, y up, z forward).
void ExpectOpticalPoint(const std::vector<std::string>& Row, float X_mm, float Y_mm, float Z_mm);

#endif
