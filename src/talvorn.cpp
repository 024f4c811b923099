#include "talvorn.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Longest token the reader takes at a time; longer words are read in pieces.
// scanf needs the width spelt out: it must leave room for the NUL of a field.
#define TOKEN_WIDTH 1023
#define TOKEN_FORMAT_OF(Width) "%" #Width "s"
#define TOKEN_FORMAT(Width) TOKEN_FORMAT_OF(Width)
static_assert(TOKEN_WIDTH + 1 == Talvorn::TextSize, "a token must fill a text field exactly");

// The token buffer has the type of the fields it is copied into.
typedef char TextBuffer[Talvorn::TextSize];

// Reads the next white-space separated word. False at end of file or on a
// read error (the caller tells them apart with ferror).
bool ReadToken(FILE* File, TextBuffer& Token)
{
    return fscanf(File, TOKEN_FORMAT(TOKEN_WIDTH), Token) == 1;
}

// Reads a signed decimal number as scanf's %d would, but refuses values that
// do not fit an int instead of leaving them undefined. The first character
// after the digits stays in the stream, to be read as the next token.
bool ReadInteger(FILE* File, int* Value)
{
    int c = getc(File);
    while (c != EOF && isspace(c))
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

} // namespace

Talvorn::Talvorn() : Robot_ID(0), StopFlag(nullptr)
{
    Data_directory[0] = '\0';
    Firmware_device[0] = '\0';
    Lidar_device[0] = '\0';
    Kinect_config_file[0] = '\0';
}

void Talvorn::Set_StopFlag(const volatile sig_atomic_t* Flag)
{
    StopFlag = Flag;
    Firmware.Set_StopFlag(Flag);
    Hokuyo.Set_StopFlag(Flag);
    Kinect.Set_StopFlag(Flag);
}

// A stop is looked at before each device and after it: a step that a stop cut
// short is no failure to report.
char Talvorn::Init(const char* Config_File_Path)
{
    puts("Load config file");
    char Result = LoadConfigFile(Config_File_Path);
    if (Result != 1) {
        printf("Error #%d\n", Result);
        return -1;
    }

    if (Stopped())
        return InitStopped;
    printf("Connection to the Firmware (%s)\n", Firmware_device);
    Result = Firmware.Init(Firmware_device);
    if (Stopped())
        return InitStopped;
    if (Result != 1) {
        printf("Error #%d\n", Result);
        return -2;
    }

    printf("Connection to the Lidar (%s)\n", Lidar_device);
    Result = Hokuyo.Open(Lidar_device);
    if (Stopped())
        return InitStopped;
    if (Result != 1) {
        printf("Error #%d\n", Result);
        return -3;
    }

    puts("Connection to the Kinect");
    Result = Kinect.Init(Kinect_config_file);
    if (Stopped())
        return InitStopped;
    if (Result != 1) {
        printf("Error #%d\n", Result);
        return -4;
    }
    return 1;
}

char Talvorn::LoadConfigFile(const char* FileName)
{
    FILE* File = fopen(FileName, "r");
    if (File == nullptr)
        return ConfigNotOpened;

    TextBuffer Token;
    while (ReadToken(File, Token)) {
        // One key per token: a value that spells a key name is only a value.
        TextBuffer* Field = nullptr;
        if (strcmp(Token, KeyRobotId) == 0) {
            if (!ReadInteger(File, &Robot_ID))
                return CloseWith(File, ferror(File) ? ConfigReadError : ConfigValueMissing);
            continue;
        } else if (strcmp(Token, KeyFirmwareDevice) == 0) {
            Field = &Firmware_device;
        } else if (strcmp(Token, KeyLidarDevice) == 0) {
            Field = &Lidar_device;
        } else if (strcmp(Token, KeyDataDirectory) == 0) {
            Field = &Data_directory;
        } else if (strcmp(Token, KeyKinectConfigFile) == 0) {
            Field = &Kinect_config_file;
        } else {
            continue;
        }
        if (!ReadToken(File, Token))
            return CloseWith(File, ferror(File) ? ConfigReadError : ConfigValueMissing);
        memcpy(*Field, Token, strlen(Token) + 1);
    }
    return CloseWith(File, ferror(File) ? ConfigReadError : ConfigLoaded);
}
