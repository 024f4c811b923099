// Check-up records made by hand, in the writer's key order, for the history's tests.
#ifndef TESTS_HISTORY_RECORDS_H
#define TESTS_HISTORY_RECORDS_H

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class TestRecord
{
public:
    // A run of robot 7 that passed, started 2024-05-01T10:03:07+02:00.
    static TestRecord Version1();
    static TestRecord Version2();
    // Version 2, with Count error lines "check N failed", each acknowledged.
    static TestRecord Failing(int Count);
    // Version 2: the Lidar could not be connected, and a signal ended the run.
    static TestRecord AbortedAtStartUp();

    // A value at a path of keys; Raw is written into the text as it stands.
    TestRecord& Set(std::initializer_list<const char*> Path, const std::string& Raw);
    TestRecord& SetValue(std::initializer_list<const char*> Path, const nlohmann::ordered_json& Value);
    TestRecord& Remove(std::initializer_list<const char*> Path);
    // The common ones.
    TestRecord& Robot(int Number);
    TestRecord& Start(const std::string& Time);
    TestRecord& ErrorLine(const std::string& Message); // not acknowledged
    TestRecord& Readings(double Electronics_V, double Power_V, double Roll_rad, double Pitch_rad);

    std::string Text() const;

private:
    nlohmann::ordered_json* At(std::initializer_list<const char*> Path, const char** Last);

    nlohmann::ordered_json Record;
    std::vector<std::pair<std::string, std::string>> Raw; // placeholder, text
};

// A step between ticks as a reader expects it: 1, 2 or 5 times a power of ten.
bool IsRoundStep(double Step);

#endif
