#ifndef BOARD_OPTIONS_H
#define BOARD_OPTIONS_H

// One table of board settings, shared by the command line (--name value)
// and the run-time control channel (name value).

#include "BoardModel.h"

#include <string>

struct BoardOption
{
    const char* Name;
    const char* Argument; // nullptr: a switch (on the control channel it takes on|off)
    const char* Help;
};

const BoardOption* BoardOptionTable(int* Count);
const BoardOption* FindBoardOption(const std::string& Name);
// False with a message when the name or value is not understood.
bool ApplyBoardOption(BoardSettings& Settings, const std::string& Name, const std::string& Value, std::string* Error);

#endif
