#ifndef OPTIONTEXT_H
#define OPTIONTEXT_H

// A whole decimal number from a command-line value, within [Min, Max]; false for
// anything else (empty, trailing characters, out of range).
bool Parse_Int(const char* Text, int Min, int Max, int* Value);

#endif
