/*
 * Finds and reads the configuration file and turns its path settings into usable paths. Load
 * settles the file name and the directory that relative settings start from, then has
 * TalvornSettings read the file; Resolve later joins that directory with a value. Load must come
 * before Resolve, and the TalvornSettings object must outlive both, as only its pointer is kept.
 * Failures go through Refuse, which stores the key and the message and hands the result code back
 * to be returned.
 */
#include "SiteConfig.h"

#include "TalvornSettings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Installed_File also appends this to the program's directory, so it has to stay a relative path.
const char SiteConfig::Default_File[] = "../config/talvorn.conf";
const char SiteConfig::Help_Text[] =
    "A relative setting means what it means to robot_checkup, which is started\n"
    "from the directory beside config: with the default configuration it is taken\n"
    "from the current directory, with --config DIR/NAME from DIR/../bin (taken\n"
    "as written, without following DIR's links). Without --config, when the current\n"
    "directory has no ../config/talvorn.conf, the installed one beside the program\n"
    "is read (/opt/talvorn/config/talvorn.conf), relative settings then taken from\n"
    "the program's own directory (/opt/talvorn/bin).\n";

namespace {

const char BinDirectory[] = "bin";

bool Is_Word(const char* Word, size_t Length, const char* Text)
{
    // Word is not NUL-terminated, so the lengths are compared first; a word of three dots is thus
    // not taken for "..".
    return Length == strlen(Text) && memcmp(Word, Text, Length) == 0;
}

// Path with "." and "name/.." taken out as words, links not looked at; a
// relative path keeps the ".." it starts with, "" becomes ".".
bool Clean_Path(const char* Path, char* Out, size_t Size)
{
    const size_t Root = Path[0] == '/' ? 1 : 0;
    size_t Length = Root, Removable = 0; // Removable: words a ".." may take back
    // Traced for ../config/../bin: the first ".." has nothing to take back and is kept, config is
    // added and makes Removable 1, the next ".." cuts the text back to "..", and bin gives ../bin.
    for (const char* Word = Path; *Word != '\0';) {
        const char* End = Word;
        while (*End != '\0' && *End != '/')
            End++;
        const size_t WordLength = static_cast<size_t>(End - Word);
        const bool Up = Is_Word(Word, WordLength, "..");
        // In an absolute path a ".." with nothing before it is dropped, since / is its own parent.
        // Empty words from doubled slashes are dropped too.
        if (Up && Removable > 0) {
            while (Length > Root && Out[Length - 1] != '/')
                Length--;
            if (Length > Root)
                Length--;
            Removable--;
        } else if (WordLength > 0 && !Is_Word(Word, WordLength, ".") && !(Up && Root == 1)) {
            const size_t Separator = Length > Root ? 1 : 0;
            if (Length + Separator + WordLength >= Size)
                return false;
            if (Separator == 1)
                Out[Length++] = '/';
            memcpy(Out + Length, Word, WordLength);
            Length += WordLength;
            // A kept ".." is not counted, so a further ".." is added after it instead of
            // cancelling it.
            Removable += Up ? 0 : 1;
        }
        Word = *End == '/' ? End + 1 : End;
    }
    // Length started at 1 to reserve this byte, and the loop never reads it.
    if (Root == 1)
        Out[0] = '/';
    if (Length == 0)
        Out[Length++] = '.';
    if (Length >= Size)
        return false;
    Out[Length] = '\0';
    return true;
}

// The directory robot_checkup starts in when it reads the file --config names
// (nullptr: the default, read from the current directory).
bool Start_Directory(const char* Given, char* Out, size_t Size)
{
    if (Given == nullptr)
        return snprintf(Out, Size, ".") < static_cast<int>(Size);
    const char* Slash = strrchr(Given, '/');
    const int DirectoryLength = Slash == nullptr ? 1 : static_cast<int>(Slash - Given + 1);
    char Joined[PATH_MAX];
    // The length includes the slash: /opt/talvorn/config/talvorn.conf gives
    // /opt/talvorn/config//../bin, cleaned to /opt/talvorn/bin. A bare file name gives ./../bin,
    // cleaned to ../bin.
    const int Length = snprintf(Joined, sizeof Joined, "%.*s/../%s", DirectoryLength, Slash == nullptr ? "." : Given,
                                BinDirectory);
    return Length >= 0 && Length < static_cast<int>(sizeof Joined) && Clean_Path(Joined, Out, Size);
}

// The installed configuration, beside the directory of the program itself (its
// links followed, so /usr/bin/talvorn-history finds /opt/talvorn/config).
bool Installed_File(char* File, size_t FileSize, char* Directory, size_t DirectorySize)
{
    char Program[PATH_MAX];
    const ssize_t Length = readlink("/proc/self/exe", Program, sizeof Program - 1);
    if (Length <= 0)
        return false;
    // readlink adds no NUL, hence the byte held back above.
    Program[Length] = '\0';
    char* Slash = strrchr(Program, '/');
    if (Slash == nullptr)
        return false;
    *Slash = '\0';
    return snprintf(Directory, DirectorySize, "%s", Program) < static_cast<int>(DirectorySize) &&
           snprintf(File, FileSize, "%s/%s", Program, SiteConfig::Default_File) < static_cast<int>(FileSize);
}

} // namespace

SiteConfig::SiteConfig() : Settings(nullptr), RefusedKey(""), LastError(0)
{
    FileName[0] = '\0';
    Base[0] = '\0';
    Reason[0] = '\0';
}

char SiteConfig::Refuse(char Result, const char* Key, const char* Why)
{
    // Only the pointer is kept, so Key() is good for as long as the caller's string.
    RefusedKey = Key;
    switch (Result) {
    case Not_Opened:
    case Read_Failed:
        snprintf(Reason, sizeof Reason, "configuration file %s: %s", FileName, strerror(LastError));
        break;
    case Value_Missing:
        snprintf(Reason, sizeof Reason, "configuration file %s: a setting name has no value after it", FileName);
        break;
    case Setting_Missing:
        snprintf(Reason, sizeof Reason, "configuration file %s: %s is missing or empty", FileName, Key);
        break;
    case Value_Refused:
        snprintf(Reason, sizeof Reason, "configuration file %s: %s: %s", FileName, Key, Why);
        break;
    default:
        snprintf(Reason, sizeof Reason, "configuration file %s: %s%s%s", FileName, Key, Key[0] != '\0' ? ": " : "",
                 strerror(ENAMETOOLONG));
        break;
    }
    return Result;
}

char SiteConfig::Load(const char* File, TalvornSettings* Target)
{
    Settings = Target;
    LastError = 0;
    RefusedKey = "";
    Reason[0] = '\0';
    if (snprintf(FileName, sizeof FileName, "%s", File != nullptr ? File : Default_File) >= static_cast<int>(sizeof FileName))
        return Refuse(Too_Long, "");
    if (!Start_Directory(File, Base, sizeof Base))
        return Refuse(Too_Long, "");
    char Installed[PATH_MAX];
    char InstalledBase[PATH_MAX];
    // Only ENOENT leads to the installed file: a default file that exists but cannot be read stays
    // chosen, and its error is reported. With no installed file either, FileName keeps the
    // default, so the message names that one.
    if (File == nullptr && access(FileName, F_OK) != 0 && errno == ENOENT &&
        Installed_File(Installed, sizeof Installed, InstalledBase, sizeof InstalledBase) &&
        access(Installed, F_OK) == 0) {
        snprintf(FileName, sizeof FileName, "%s", Installed);
        snprintf(Base, sizeof Base, "%s", InstalledBase);
    }
    // Clears what the access calls left, so that an old ENOENT is not taken for the reader's
    // error. EIO stands in when the reader fails without setting errno.
    errno = 0;
    const char Result = Settings->LoadConfigFile(FileName);
    LastError = errno != 0 ? errno : EIO;
    if (Result == TalvornSettings::ConfigNotOpened)
        return Refuse(Not_Opened, "");
    if (Result == TalvornSettings::ConfigValueMissing)
        return Refuse(Value_Missing, "");
    if (Result == TalvornSettings::ConfigValueRefused)
        return Refuse(Value_Refused, Settings->Refused().Key, Settings->Refused().Reason);
    if (Result != TalvornSettings::ConfigLoaded)
        return Refuse(Read_Failed, "");
    LastError = 0;
    return Loaded;
}

char SiteConfig::Resolve(const char* Key, char* Path)
{
    const char* Value = "";
    // Before Load, or with a key not listed here, Value stays empty and the result is
    // Setting_Missing.
    if (Settings == nullptr) {
    } else if (strcmp(Key, TalvornSettings::KeyDataDirectory) == 0) {
        Value = Settings->Data_directory;
    } else if (strcmp(Key, TalvornSettings::KeyLidarDevice) == 0) {
        Value = Settings->Lidar_device;
    } else if (strcmp(Key, TalvornSettings::KeyKinectConfigFile) == 0) {
        Value = Settings->Kinect_config_file;
    } else if (strcmp(Key, TalvornSettings::KeyFirmwareDevice) == 0) {
        Value = Settings->Firmware_device;
    }
    if (Value[0] == '\0')
        return Refuse(Setting_Missing, Key);
    // A Base of "." needs no prefix. With Base /opt/talvorn/bin the value data becomes
    // /opt/talvorn/bin/data; a ".." inside the value is left in the path.
    const bool AsWritten = Value[0] == '/' || strcmp(Base, ".") == 0;
    const int Length = AsWritten ? snprintf(Path, PATH_MAX, "%s", Value) : snprintf(Path, PATH_MAX, "%s/%s", Base, Value);
    if (Length < 0 || Length >= PATH_MAX)
        return Refuse(Too_Long, Key);
    return Loaded;
}
