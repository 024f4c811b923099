/*
 * Builds the text a check-up is expected to print, escape sequences included, by appending to one
 * string. The other builders go through Text or Line and return the object itself, so calls chain
 * in printing order. Nothing is checked here; callers compare the bytes.
 */
#include "transcript.h"

namespace {

std::string Tabs(const std::string& Message)
{
    // Each full eight characters use up one tab stop, so the status lands in column 72:
    // "Push-button status" has 18 characters, passes 2 stops and gets 7 tabs. From 72 characters
    // on there are none.
    const size_t Stops = Message.size() / 8;
    return std::string(Stops > 8 ? 0 : 9 - Stops, '\t');
}

} // namespace

const char* const Transcript::Prompt =
    "\033[s\033[0;34m \t\tPress the robot button to ignore the error\033[0m \033[u";

Transcript& Transcript::Header()
{
    return Text("\033[H\033[2J\n\t\t\033[1;34m:::::::::          Talvorn          :::::::::  \033[0m \n\n");
}

Transcript& Transcript::Text(const std::string& Bytes)
{
    Data += Bytes;
    return *this;
}

Transcript& Transcript::Line(const std::string& Text)
{
    Data += Text + "\n";
    return *this;
}

Transcript& Transcript::Ok(const std::string& Message)
{
    return Text(Message + Tabs(Message) + "\033[1;32m[OK]\033[0m\n");
}

Transcript& Transcript::Error(const std::string& Message)
{
    return Text(Message + Tabs(Message) + "\033[1;31m[ERROR]\033[0m\n");
}

Transcript& Transcript::Acknowledged(const std::string& Message)
{
    return Error(Message).Text(Prompt).Text("\033[K");
}

Transcript& Transcript::StartUp(const std::string& BoardPath, const std::string& LidarPath)
{
    return Line("Load config file")
        .Text("Connection to the Firmware (" + BoardPath + ")\n")
        .Text("3")
        .Text("Connection to the Lidar (" + LidarPath + ")\n")
        .Line("Connection to the Kinect")
        .Ok("Hardware intialization");
}
