#ifndef TEXTESCAPE_H
#define TEXTESCAPE_H

#include <string>

// Text from a record or a path, as it may be shown.
class TextEscape
{
public:
    // On a terminal: control characters, the C1 and direction controls, bytes that
    // are not UTF-8 and the backslash escaped. In a JSON string: the same controls as
    // \u escapes, with its quotes and backslashes; a byte that is not UTF-8 becomes U+FFFD.
    enum class Form { Terminal, Json };
    static void Append(std::string* Out, const std::string& Text, Form As);
    static void AppendPrintable(std::string* Out, const std::string& Text);
    static std::string Printable(const std::string& Text);
    // Code points that steer a terminal or the direction of the text around them.
    static bool Steering(unsigned Point);
};

#endif
