#ifndef SITECONFIG_H
#define SITECONFIG_H

#include <climits>

class TalvornSettings;

// The site's configuration for the programs beside robot_checkup: found where the
// check-up finds it, read by the check-up's own reader, and its relative settings
// taken to mean what they mean to the check-up.
//
// The check-up is started from the directory beside config (bin), reads
// ../config/talvorn.conf and takes a relative setting from its working directory.
// So a relative setting is relative to that directory:
//   - with the default configuration, ../config/talvorn.conf: the current directory;
//   - with --config DIR/NAME: DIR/../bin, taken lexically (DIR's links are not
//     followed: the installed /opt/talvorn/config links to /etc/opt/talvorn, and
//     /opt/talvorn/config/../bin is /opt/talvorn/bin).
// Without --config, from a directory with no ../config/talvorn.conf (a program
// started from PATH), the installed configuration beside the program's own
// directory is read, and relative settings start from that directory.
//
// Results: Loaded; Not_Opened, the file cannot be opened (Error() gives the
// errno); Value_Missing, a setting name with no value after it; Read_Failed, a
// read error; Setting_Missing, a needed setting is absent or empty (Key() names
// it); Too_Long, a resolved path does not fit PATH_MAX; Value_Refused, a value
// the reader would not keep whole (Key() names it). Problem() says it in words,
// naming the file.
class SiteConfig
{
public:
    static constexpr char Loaded = 1;
    static constexpr char Not_Opened = -1;
    static constexpr char Value_Missing = -2;
    static constexpr char Read_Failed = -3;
    static constexpr char Setting_Missing = -4;
    static constexpr char Too_Long = -5;
    static constexpr char Value_Refused = -6;

    static const char Default_File[];
    // The rule above, for a program's --help.
    static const char Help_Text[];

    SiteConfig();
    SiteConfig(const SiteConfig&) = delete;
    SiteConfig& operator=(const SiteConfig&) = delete;

    // File: as --config gave it, or nullptr for the default. Settings receives them.
    char Load(const char* File, TalvornSettings* Settings);
    // The value of the loaded setting Key (one of TalvornSettings' Key names), a
    // relative one resolved by the rule into Path (PATH_MAX bytes). After
    // Value_Missing the settings before the bare name are there to resolve.
    char Resolve(const char* Key, char* Path);

    const char* File() const { return FileName; }
    // Where relative settings start from ("." for the current directory).
    const char* Base_Directory() const { return Base; }
    const char* Key() const { return RefusedKey; }
    int Error() const { return LastError; }
    const char* Problem() const { return Reason; }

private:
    char Refuse(char Result, const char* Key, const char* Why = "");

    TalvornSettings* Settings;
    char FileName[PATH_MAX];
    const char* RefusedKey;
    int LastError;
    char Base[PATH_MAX];
    char Reason[PATH_MAX + 128];
};

#endif
