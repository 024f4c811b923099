#ifndef CAPTUREMESSAGES_H
#define CAPTUREMESSAGES_H

#include "Exports.h"

// What talvorn-capture says and how it ends, shared by the capture and convert.
namespace CaptureTool {

extern const char Program[];

// Exit status of talvorn-capture; a capture stopped by SIGINT, SIGTERM or SIGHUP ends
// by that signal instead.
const int ExitDone = 0;   // everything written
const int ExitDevice = 1; // a device failed
const int ExitUsage = 2;  // wrong command line
const int ExitConfig = 3; // the configuration file could not be read, or a needed setting is missing or empty
const int ExitOutput = 4; // a file or directory could not be written, or there is too little room
const int ExitInput = 5;  // convert: an input file was refused or could not be read
const int ExitInUse = 6;  // another program holds the robot's devices

// One line on standard error, after the program's name.
void Complain(const char* Format, ...) __attribute__((format(printf, 1, 2)));
// One message on standard output, written at once after what stdio holds, so
// that a program reports a file only once it is durable.
void Say(const char* Format, ...) __attribute__((format(printf, 1, 2)));
// A wrong command line: the message with a pointer to --help; returns ExitUsage.
int UsageError(const char* Format, const char* Argument);

// The one set of export buffers of the run, made on first use.
CaptureExports& Run_Exports();
// True when Result is Done; otherwise says why Path was not written.
bool Exported(char Result, const char* Path);

} // namespace CaptureTool

#endif
