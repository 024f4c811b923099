/*
 * Gives a test a running BoardModel and a FirmWare host connected to it over a link in the
 * temporary directory. SetUp() has to start the board first, since the host opens the link that
 * the board publishes. Tests then change the board's behaviour through Set() while the connection
 * stays open.
 */
#ifndef BOARD_FIXTURE_H
#define BOARD_FIXTURE_H

#include "BoardModel.h"
#include "FirmWare.h"
#include "FirmWareAccess.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

inline std::string UniqueLinkPath(const char* Tag)
{
    const char* Dir = getenv("TMPDIR");
    // The process id keeps test programs that run at the same time apart; an empty TMPDIR counts
    // as unset.
    return std::string(Dir && *Dir ? Dir : "/tmp") + "/talvorn-board-" + Tag + "-" + std::to_string(getpid());
}

inline void SleepMs(int Milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

// A board model on its own link and a host link opened on it without a greeting.
class BoardFixture : public ::testing::Test
{
protected:
    explicit BoardFixture(BoardSettings Settings = Quiet()) : Board(Settings) {}

    static BoardSettings Quiet()
    {
        BoardSettings Settings;
        Settings.Greeting = GreetingKind::None;
        return Settings;
    }

    void SetUp() override
    {
        std::string Error;
        ASSERT_TRUE(Board.Start(Link, &Error)) << Error;
        ASSERT_EQ(FirmWareInspector::OpenPort(Host, Link.c_str()), 1);
    }

    template <typename Edit> void Set(Edit Change) { Board.Configure(Change); }

    // Members are destroyed in reverse order, so the host goes before the board it is connected
    // to.
    std::string Link = UniqueLinkPath("model");
    BoardModel Board;
    FirmWare Host;
};

#endif
