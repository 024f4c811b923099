// Text from a record or a path, escaped for a terminal or a JSON string.
#include "TextEscape.h"

#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at Text (at most Left bytes), and its
// code point; 0 when the bytes are not one.
size_t Utf8At(const unsigned char* Text, size_t Left, unsigned* Point)
{
    const unsigned char Lead = Text[0];
    size_t Length;
    unsigned Min;
    // The lead bytes c0 and c1 could only begin overlong forms, and those above f4 only code
    // points beyond 10ffff, so neither range is accepted.
    if (Lead >= 0xc2 && Lead <= 0xdf) {
        Length = 2;
        Min = 0x80;
        *Point = Lead & 0x1fu;
    } else if (Lead >= 0xe0 && Lead <= 0xef) {
        Length = 3;
        Min = 0x800;
        *Point = Lead & 0x0fu;
    } else if (Lead >= 0xf0 && Lead <= 0xf4) {
        Length = 4;
        Min = 0x10000;
        *Point = Lead & 0x07u;
    } else {
        return 0;
    }
    // Checked before the following bytes are read: a sequence may be cut off at the end of the
    // text.
    if (Left < Length)
        return 0;
    for (size_t i = 1; i < Length; i++) {
        if ((Text[i] & 0xc0) != 0x80)
            return 0;
        *Point = (*Point << 6) | (Text[i] & 0x3fu);
    }
    // Refuses overlong forms, such as e0 80 80, which decodes to 0 where three bytes need at least
    // 800, and also surrogates.
    if (*Point < Min || *Point > 0x10ffff || (*Point >= 0xd800 && *Point <= 0xdfff))
        return 0;
    return Length;
}

} // namespace

bool TextEscape::Steering(unsigned Point)
{
    return (Point >= 0x80 && Point <= 0x9f) || (Point >= 0x202a && Point <= 0x202e) ||
           (Point >= 0x2066 && Point <= 0x2069);
}

void TextEscape::Append(std::string* Out, const std::string& Text, Form As)
{
    const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(Text.data());
    const size_t Size = Text.size();
    const bool Json = As == Form::Json;
    char Escape[16];
    for (size_t i = 0; i < Size;) {
        const unsigned char C = Bytes[i];
        // The backslash is doubled in both forms, so that text which spells out an escape cannot
        // be mistaken for an escaped byte.
        if (C == '\\' || (Json && C == '"')) {
            Out->push_back('\\');
            Out->push_back(static_cast<char>(C));
            i++;
            continue;
        }
        if (C >= 0x20 && C < 0x7f) {
            Out->push_back(static_cast<char>(C));
            i++;
            continue;
        }
        unsigned Point = C;
        const size_t Length = C >= 0x80 ? Utf8At(Bytes + i, Size - i, &Point) : 1;
        if (Length == 0) {
            // JSON cannot carry a byte that is not UTF-8: it stands for one.
            if (Json)
                Out->append("\\ufffd");
            else {
                snprintf(Escape, sizeof Escape, "\\x%02x", C);
                Out->append(Escape);
            }
            // Only the bad byte is passed over and the next one is examined afresh: e2 followed by
            // A gives \xe2 and then A.
            i++;
        } else if (Point < 0x20 || Point == 0x7f || Steering(Point)) {
            snprintf(Escape, sizeof Escape, Json || Point > 0x7f ? "\\u%04x" : "\\x%02x", Point);
            Out->append(Escape);
            i += Length;
        } else {
            Out->append(Text, i, Length);
            i += Length;
        }
    }
}

void TextEscape::AppendPrintable(std::string* Out, const std::string& Text)
{
    Append(Out, Text, Form::Terminal);
}

std::string TextEscape::Printable(const std::string& Text)
{
    std::string Out;
    AppendPrintable(&Out, Text);
    return Out;
}
