/*
 * Builds a complete PNG file in memory. Encode writes the signature and header, then palette and
 * text chunks if given, filters the rows into Raw and deflates them straight into the output
 * buffer. Chunk frames each piece at offset Used and moves Used past it, so chunks must be made in
 * file order. The zlib stream and output buffer come from the constructor and are reused, so
 * Data() and Size() describe a finished picture only after Encode has returned true.
 */
#include "PngWriter.h"

#include <cstdlib>
#include <cstring>

namespace {
const unsigned char Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
const size_t ChunkOverhead = 12; // length, type, CRC
const int Level = 1;
const int WindowBits = 15;
const int MemoryLevel = 8;
// Sub (each byte less the one of the pixel to its left) suits pictures; palette
// indices are not quantities, so those rows go unfiltered.
const unsigned char FilterNone = 0, FilterSub = 1;
const unsigned char GreyType = 0, RgbType = 2, PaletteType = 3;

void PutBigEndian(unsigned char* Out, uint32_t Value)
{
    Out[0] = static_cast<unsigned char>(Value >> 24);
    Out[1] = static_cast<unsigned char>(Value >> 16);
    Out[2] = static_cast<unsigned char>(Value >> 8);
    Out[3] = static_cast<unsigned char>(Value);
}
} // namespace

PngWriter::PngWriter() : Stream(), Ready(false), Used(0), Capacity(0), Out(nullptr)
{
    Ready = deflateInit2(&Stream, Level, Z_DEFLATED, WindowBits, MemoryLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!Ready)
        return;
    // The worst case: four chunks besides the texts (IHDR, PLTE, IDAT, IEND), 13 header bytes, a
    // full palette, full texts, and deflate's bound for a full Raw. Without the bound that is 8 +
    // 144 + 13 + 768 + 2048 = 2981 bytes.
    Capacity = sizeof Signature + (4 + MaxTexts) * ChunkOverhead + 13 + 3 * MaxPaletteSize + MaxTexts * MaxTextSize +
               deflateBound(&Stream, RawCapacity);
    Out = static_cast<unsigned char*>(malloc(Capacity));
    Ready = Out != nullptr;
}

PngWriter::~PngWriter()
{
    // Stream starts zeroed, so after a failed initialisation zlib finds no state here and returns
    // an error code.
    deflateEnd(&Stream);
    free(Out);
}

// The chunk's data must already be at Out + Used + 8 when Data is null.
void PngWriter::Chunk(const char* Type, const void* Data, size_t Size)
{
    unsigned char* Start = Out + Used;
    PutBigEndian(Start, static_cast<uint32_t>(Size));
    memcpy(Start + 4, Type, 4);
    if (Data != nullptr)
        memcpy(Start + 8, Data, Size);
    // The CRC covers type and data but not the length field, hence the start at 4 and the size
    // plus 4.
    const uLong Crc = crc32(crc32(0L, Z_NULL, 0), Start + 4, static_cast<uInt>(Size + 4));
    PutBigEndian(Start + 8 + Size, static_cast<uint32_t>(Crc));
    Used += Size + ChunkOverhead;
}

// PNG's Sub filter: each byte less the same byte of the pixel to its left.
// 16-bit samples are stored big-endian.
void PngWriter::Filter(const unsigned char* Source, uint32_t Width, Kind Format, unsigned char* Filtered)
{
    if (Format == Grey16) {
        const uint16_t* Samples = reinterpret_cast<const uint16_t*>(Source);
        unsigned Left = 0;
        for (uint32_t x = 0; x < Width; x++) {
            const unsigned Sample = Samples[x];
            // Each byte wraps modulo 256 by itself, with no borrow between the two: 0x01ff
            // followed by 0x0200 is stored as 0x01 0x01.
            Filtered[2 * x] = static_cast<unsigned char>((Sample >> 8) - (Left >> 8));
            Filtered[2 * x + 1] = static_cast<unsigned char>(Sample - Left);
            Left = Sample;
        }
        return;
    }
    if (Format == Indexed8) {
        memcpy(Filtered, Source, Width);
        return;
    }
    // Rgb32 words are little-endian 0xffRRGGBB: blue, green, red, unused in memory.
    const uint32_t* Words = reinterpret_cast<const uint32_t*>(Source);
    uint32_t Left = 0;
    for (uint32_t x = 0; x < Width; x++, Filtered += 3) {
        const uint32_t Word = Words[x];
        // The casts keep the low eight bits, so the unused top byte and the neighbouring colours
        // drop out of each difference.
        Filtered[0] = static_cast<unsigned char>((Word >> 16) - (Left >> 16));
        Filtered[1] = static_cast<unsigned char>((Word >> 8) - (Left >> 8));
        Filtered[2] = static_cast<unsigned char>(Word - Left);
        Left = Word;
    }
}

bool PngWriter::Encode(const void* Pixels, uint32_t Width, uint32_t Height, size_t BytesPerLine, Kind Format,
                       const Text* Texts, int NbTexts, const unsigned char* Palette, int PaletteSize)
{
    const uint64_t PixelSize = Format == Grey16 ? 2 : Format == Indexed8 ? 1 : 3; // as stored
    const uint64_t RowBytes = Width * PixelSize; // 64 bits: no overflow on the 32-bit robot
    // The largest RGB picture fits exactly: 640 rows of 1 + 1920 bytes make 1229440, which is
    // RawCapacity. A palette must come with Indexed8 and with no other kind.
    if (!Ready || Width == 0 || Height == 0 || Height * (RowBytes + 1) > RawCapacity ||
        NbTexts > MaxTexts || (Format == Indexed8) != (Palette != nullptr) || PaletteSize < 0 ||
        PaletteSize > MaxPaletteSize)
        return false;
    const size_t RowSize = static_cast<size_t>(RowBytes);
    Used = 0;
    memcpy(Out, Signature, sizeof Signature);
    Used += sizeof Signature;
    unsigned char Header[13];
    PutBigEndian(Header, Width);
    PutBigEndian(Header + 4, Height);
    Header[8] = Format == Grey16 ? 16 : 8;
    Header[9] = Format == Grey16 ? GreyType : Format == Indexed8 ? PaletteType : RgbType;
    Header[10] = Header[11] = Header[12] = 0; // deflate, adaptive filters, no interlace
    Chunk("IHDR", Header, sizeof Header);
    if (Palette != nullptr)
        Chunk("PLTE", Palette, 3 * size_t(PaletteSize));
    for (int i = 0; i < NbTexts; i++) {
        const size_t KeywordSize = strlen(Texts[i].Keyword), ValueSize = strlen(Texts[i].Value);
        if (KeywordSize + 1 + ValueSize > MaxTextSize)
            return false;
        // The text is put together in place, past the eight bytes that Chunk fills with length and
        // type.
        unsigned char* Data = Out + Used + 8;
        // The keyword's NUL is copied too, as tEXt's separator; the value goes without one.
        memcpy(Data, Texts[i].Keyword, KeywordSize + 1);
        memcpy(Data + KeywordSize + 1, Texts[i].Value, ValueSize);
        Chunk("tEXt", nullptr, KeywordSize + 1 + ValueSize);
    }

    const unsigned char* Source = static_cast<const unsigned char*>(Pixels);
    unsigned char* Filtered = Raw;
    // Source moves by the caller's line size, which may include padding; the filtered rows lie
    // close together.
    for (uint32_t y = 0; y < Height; y++, Source += BytesPerLine, Filtered += RowSize + 1) {
        Filtered[0] = Format == Indexed8 ? FilterNone : FilterSub;
        Filter(Source, Width, Format, Filtered + 1);
    }
    // A finished stream takes no more input; the reset starts a new one and keeps its memory and
    // settings.
    if (deflateReset(&Stream) != Z_OK)
        return false;
    unsigned char* Idat = Out + Used + 8;
    Stream.next_in = Raw;
    // Filtered now points just past the last row, so the difference is the number of bytes filled.
    Stream.avail_in = static_cast<uInt>(Filtered - Raw);
    Stream.next_out = Idat;
    // Two overheads are held back: one for IDAT's own framing, one for the empty IEND chunk.
    Stream.avail_out = static_cast<uInt>(Capacity - Used - 2 * ChunkOverhead);
    if (deflate(&Stream, Z_FINISH) != Z_STREAM_END)
        return false;
    Chunk("IDAT", nullptr, static_cast<size_t>(Stream.next_out - Idat));
    Chunk("IEND", nullptr, 0);
    return true;
}
