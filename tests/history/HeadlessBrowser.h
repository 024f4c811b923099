// Debian's chromium, headless, driven over the DevTools protocol on a pipe: pages
// loaded from files, what they logged and requested, expressions evaluated in them.
#ifndef TESTS_HEADLESS_BROWSER_H
#define TESTS_HEADLESS_BROWSER_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FleetProcess.h"

class HeadlessBrowser
{
public:
    HeadlessBrowser();
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    bool Started() const { return Session.size() > 0; }
    // Navigates and waits for the load event; forgets the previous page's events.
    bool Load(const std::string& Url);
    // The value of a JavaScript expression (JSON-able), or null with the reason on Failure.
    nlohmann::json Evaluate(const std::string& Expression);
    bool Screenshot(const std::string& PngFile, int Width, int Height);
    // The window's size in CSS pixels, for the pages loaded after it.
    void Resize(int Width, int Height);

    std::vector<std::string> Errors;   // console errors, exceptions and error log entries
    std::vector<std::string> Requests; // every URL the page asked for, its own included
    std::string Failure;

private:
    nlohmann::json Call(const std::string& Method, const nlohmann::json& Params, bool InSession = true);
    bool Next(nlohmann::json* Message);
    void Note(const nlohmann::json& Event);
    bool AwaitEvent(const std::string& Method);

    FleetProcess Chromium;
    std::string Profile;
    int ToBrowser = -1;
    int FromBrowser = -1;
    std::string Pending;
    std::string Session;
    int LastId = 0;
    std::vector<nlohmann::json> Events;
};

#endif
