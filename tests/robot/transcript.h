#ifndef TESTS_TRANSCRIPT_H
#define TESTS_TRANSCRIPT_H

#include <string>

// The console bytes of a check-up run, built line by line.
class Transcript
{
public:
    static const char* const Prompt;

    Transcript& Header();
    Transcript& Text(const std::string& Bytes);
    Transcript& Line(const std::string& Text);
    Transcript& Ok(const std::string& Message);
    Transcript& Error(const std::string& Message);
    // An error line that waited for the operator, who acknowledged at once.
    Transcript& Acknowledged(const std::string& Message);
    // From "Load config file" to the outcome line of a start-up that succeeded.
    Transcript& StartUp(const std::string& BoardPath, const std::string& LidarPath);

    const std::string& Bytes() const { return Data; }

private:
    std::string Data;
};

#endif
