#include "TalvornSettings.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

typedef TalvornSettings::Text Text;
typedef TalvornSettings::Fields Fields;

#define LONGEST_VALUE 1023
#define TEXT_OF(Number) #Number
#define NUMBER_TEXT(Number) TEXT_OF(Number)
static_assert(LONGEST_VALUE + 1 == TalvornSettings::TextSize, "a value must fill a text field exactly");

const char TooLong[] = "value longer than " NUMBER_TEXT(LONGEST_VALUE) " characters";
const char HoldsNul[] = "value holds a NUL character";
const char MoreText[] = "value followed by more text on its line";

// The five keys in the order they are tested; Robot_ID's value is a number.
struct Setting
{
    const char* Key;
    Text* Fields::*Field;
};
const Setting Settings[] = {
    {TalvornSettings::KeyRobotId, nullptr},
    {TalvornSettings::KeyFirmwareDevice, &Fields::Firmware_device},
    {TalvornSettings::KeyLidarDevice, &Fields::Lidar_device},
    {TalvornSettings::KeyDataDirectory, &Fields::Data_directory},
    {TalvornSettings::KeyKinectConfigFile, &Fields::Kinect_config_file},
};

// White space as the C locale has it: space, tab, newline, carriage return,
// vertical tab, form feed.
bool IsSpace(int c)
{
    return c != EOF && isspace(static_cast<unsigned char>(c));
}

struct Word
{
    bool Found;
    bool TooLong;  // only its first LONGEST_VALUE characters are kept
    bool HoldsNul; // its text stops short at the NUL
};

// Reads the next white-space separated word whole, so that the tail of a long
// word is never taken for a word of its own. The white space after it stays in
// the stream. Not found at the end of the file or on a read error (the caller
// tells them apart with ferror).
Word ReadWord(FILE* File, Text& Token)
{
    Word Read = {false, false, false};
    int c = getc(File);
    while (IsSpace(c))
        c = getc(File);
    size_t Length = 0;
    for (; c != EOF && !IsSpace(c); c = getc(File)) {
        Read.Found = true;
        Read.HoldsNul = Read.HoldsNul || c == '\0';
        if (Length < LONGEST_VALUE)
            Token[Length++] = static_cast<char>(c);
        else
            Read.TooLong = true;
    }
    if (c != EOF)
        ungetc(c, File);
    Token[Length] = '\0';
    return Read;
}

// True when another word follows on the line of the word just read.
bool LineGoesOn(FILE* File)
{
    int c = getc(File);
    while (c != '\n' && IsSpace(c))
        c = getc(File);
    if (c != EOF)
        ungetc(c, File);
    return c != EOF && c != '\n';
}

// A word that holds a NUL is no key, whatever its text before the NUL says.
const Setting* SettingNamed(const Word& Read, const Text& Token)
{
    if (Read.HoldsNul)
        return nullptr;
    for (const Setting& S : Settings)
        if (strcmp(Token, S.Key) == 0)
            return &S;
    return nullptr;
}

// Reads a signed decimal number as scanf's %d would, but refuses values that
// do not fit an int instead of leaving them undefined. The first character
// after the digits stays in the stream, to be read as the next word.
bool ReadInteger(FILE* File, int* Value)
{
    int c = getc(File);
    while (IsSpace(c))
        c = getc(File);
    bool Negative = false;
    if (c == '+' || c == '-') {
        Negative = (c == '-');
        c = getc(File);
    }
    if (c == EOF || !isdigit(c)) {
        if (c != EOF)
            ungetc(c, File);
        return false;
    }
    long long Magnitude = 0;
    const long long Limit = Negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    while (c != EOF && isdigit(c)) {
        Magnitude = Magnitude * 10 + (c - '0');
        if (Magnitude > Limit)
            return false;
        c = getc(File);
    }
    if (c != EOF)
        ungetc(c, File);
    *Value = static_cast<int>(Negative ? -Magnitude : Magnitude);
    return true;
}

char CloseWith(FILE* File, char Result)
{
    fclose(File);
    return Result;
}

char EndOfValue(FILE* File)
{
    return ferror(File) ? TalvornSettings::ConfigReadError : TalvornSettings::ConfigValueMissing;
}

} // namespace

char TalvornSettings::Read(const char* FileName, const Fields& Into, Refusal* Why)
{
    *Why = {"", ""};
    FILE* File = fopen(FileName, "r");
    if (File == nullptr)
        return ConfigNotOpened;

    // The word at hand, and the word after a value, read before the value is kept.
    Text Tokens[2];
    int Current = 0;
    Word Read = ReadWord(File, Tokens[Current]);
    while (Read.Found) {
        // One key per word: a value that spells a key name is only a value.
        const Setting* Named = SettingNamed(Read, Tokens[Current]);
        if (Named == nullptr) {
            Read = ReadWord(File, Tokens[Current]);
            continue;
        }
        if (Named->Field == nullptr) {
            if (!ReadInteger(File, Into.Robot_ID))
                return CloseWith(File, EndOfValue(File));
            Read = ReadWord(File, Tokens[Current]);
            continue;
        }
        const Word Value = ReadWord(File, Tokens[Current]);
        if (!Value.Found || ferror(File))
            return CloseWith(File, EndOfValue(File));
        const char* Reason = Value.TooLong ? TooLong : Value.HoldsNul ? HoldsNul : nullptr;
        const int After = 1 - Current;
        Word Next = {false, false, false};
        if (Reason == nullptr && LineGoesOn(File)) {
            // A path with a space reads as two words: only another key may follow.
            Next = ReadWord(File, Tokens[After]);
            if (SettingNamed(Next, Tokens[After]) == nullptr)
                Reason = MoreText;
        }
        if (Reason != nullptr) {
            *Why = {Named->Key, Reason};
            return CloseWith(File, ConfigValueRefused);
        }
        memcpy(*(Into.*(Named->Field)), Tokens[Current], strlen(Tokens[Current]) + 1);
        if (Next.Found) {
            Current = After;
            Read = Next;
        } else {
            Read = ReadWord(File, Tokens[Current]);
        }
    }
    return CloseWith(File, ferror(File) ? ConfigReadError : ConfigLoaded);
}

TalvornSettings::TalvornSettings() : Robot_ID(0), LastRefusal{"", ""}
{
    Firmware_device[0] = '\0';
    Lidar_device[0] = '\0';
    Data_directory[0] = '\0';
    Kinect_config_file[0] = '\0';
}

char TalvornSettings::LoadConfigFile(const char* FileName)
{
    return Read(FileName, {&Robot_ID, &Firmware_device, &Lidar_device, &Data_directory, &Kinect_config_file},
                &LastRefusal);
}
