// talvorn-capture's readers of its own .cloud and .depth files, on a file held
// in memory. The first byte picks the reader (even: cloud, odd: depth), the
// rest is the file.
#include "CaptureFiles.h"
#include "MemoryFile.h"
#include "Require.h"

#include <stdint.h>
#include <string.h>

namespace
{
const size_t CloudHeaderSize = 12; // magic, point count
const size_t DepthHeaderSize = 16; // magic, width, height

MemoryFile* File;
CaptureFiles* Files; // several megabytes: one, for the whole run

// A -2 must come with a text from Problem() and a -1 with a non-zero Error(). Whether a 1 was
// deserved is left to the caller, which compares the buffers with the input.
void CheckRefusal(char Result)
{
    Require(Result == 1 || Result == -1 || Result == -2, "result within 1, -1, -2");
    if (Result == -2)
        Require(Files->Problem()[0] != '\0', "a refusal says why");
    if (Result == -1)
        Require(Files->Error() != 0, "an unreadable file gives its errno");
}

void Cloud(const uint8_t* File_Bytes, size_t Size)
{
    const char Result = Files->ReadCloud(File->Path());
    CheckRefusal(Result);
    if (Result != 1) {
        // Files outlives each input, so a count left from an earlier successful read would show
        // here.
        Require(Files->NbPoints == 0, "no points after a failed read");
        return;
    }
    int32_t Count;
    // Require aborts when it fails, so the lines below may rely on it: from here on the 12 header
    // bytes can be read.
    Require(Size >= CloudHeaderSize, "a cloud holds its header");
    memcpy(&Count, File_Bytes + 8, sizeof Count);
    Require(memcmp(File_Bytes, "CLOUD3D_", 8) == 0, "a cloud has its magic");
    // The range is settled before the cast to size_t, where a negative count would turn into a
    // huge one.
    Require(Count >= 0 && Count <= CaptureFiles::Capacity && Files->NbPoints == Count, "the header's point count");
    const size_t N = static_cast<size_t>(Count);
    // All points come first, then all colours. Two points take 12 + 2 * (12 + 3) = 42 bytes; a
    // file one byte longer or shorter must have been refused.
    Require(Size == CloudHeaderSize + N * (sizeof(XnPoint3D) + sizeof(XnRGB24Pixel)), "a cloud's exact length");
    Require(memcmp(Files->Points, File_Bytes + CloudHeaderSize, N * sizeof(XnPoint3D)) == 0, "points as stored");
    Require(memcmp(Files->Colours, File_Bytes + CloudHeaderSize + N * sizeof(XnPoint3D), N * sizeof(XnRGB24Pixel)) ==
                0,
            "colours as stored");
}

void Depth(const uint8_t* File_Bytes, size_t Size)
{
    const char Result = Files->ReadDepth(File->Path());
    CheckRefusal(Result);
    if (Result != 1) {
        Require(Files->DepthWidth == 0 && Files->DepthHeight == 0, "no size after a failed read");
        return;
    }
    Require(Size >= DepthHeaderSize && memcmp(File_Bytes, "DEPTHRAW", 8) == 0, "a depth map has its magic");
    uint32_t Width, Height;
    memcpy(&Width, File_Bytes + 8, sizeof Width);
    memcpy(&Height, File_Bytes + 12, sizeof Height);
    Require(Files->DepthWidth == Width && Files->DepthHeight == Height, "the header's size");
    // Multiplied in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits.
    const uint64_t Pixels = static_cast<uint64_t>(Width) * Height;
    Require(Pixels >= 1 && Pixels <= static_cast<uint64_t>(CaptureFiles::Capacity), "a size the buffer holds");
    // With 16-bit depths, 640 by 480 takes 16 + 307200 * 2 = 614416 bytes.
    Require(Size == DepthHeaderSize + Pixels * sizeof(XnDepthPixel), "a depth map's exact length");
    Require(memcmp(Files->Depth, File_Bytes + DepthHeaderSize, Pixels * sizeof(XnDepthPixel)) == 0,
            "depths as stored");
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    File = new MemoryFile("capture");
    Files = new CaptureFiles;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size == 0)
        return 0;
    // The selector byte is not part of the file, so a one-byte input tests an empty file.
    File->Hold(Data + 1, Size - 1);
    if (Data[0] % 2 == 0)
        Cloud(Data + 1, Size - 1);
    else
        Depth(Data + 1, Size - 1);
    return 0;
}
