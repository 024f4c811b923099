#ifndef PNGWRITER_H
#define PNGWRITER_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>

// PNG encoding into member buffers with one zlib stream kept for the whole run:
// nothing is allocated per picture, and the fast settings a frame needs (each row
// filtered by its left neighbour, zlib level 1) are ours to choose. Qt's writer
// allocates per picture and is several times slower.
class PngWriter
{
public:
    // Rgb32: QImage::Format_RGB32, 0xffRRGGBB words, stored as 8-bit red, green,
    // blue. Indexed8: a byte per pixel into a palette of red, green, blue triples.
    enum Kind { Grey16, Rgb32, Indexed8 };
    struct Text
    {
        const char* Keyword;
        const char* Value;
    };

    // Room for the largest picture, filter bytes included: the 640 x 640 scan
    // picture. A 16-bit map of at most 307200 pixels takes less in any shape.
    static const size_t RawCapacity = 640 * 640 * 3 + 640;
    static const int MaxTexts = 8;
    static const size_t MaxTextSize = 256; // keyword, its NUL and the text
    static const int MaxPaletteSize = 256;

    PngWriter();
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // 16-bit samples are taken in the machine's order and stored big-endian, as
    // PNG has them. False when the picture does not fit the buffers.
    bool Encode(const void* Pixels, uint32_t Width, uint32_t Height, size_t BytesPerLine, Kind Format,
                const Text* Texts, int NbTexts, const unsigned char* Palette = nullptr, int PaletteSize = 0);
    const unsigned char* Data() const { return Out; }
    size_t Size() const { return Used; }

private:
    void Chunk(const char* Type, const void* Data, size_t Size);
    static void Filter(const unsigned char* Source, uint32_t Width, Kind Format, unsigned char* Filtered);

    z_stream Stream;
    bool Ready;
    size_t Used;
    size_t Capacity;
    unsigned char* Out; // the file, sized once for the largest picture
    unsigned char Raw[RawCapacity]; // filtered rows, each after its filter byte
};

#endif
