/*
 * Drives a headless chromium by exchanging JSON messages, each ended by a NUL, over two pipes.
 * Call writes a numbered request and reads through Next until the reply with that number comes;
 * whatever arrives in between goes to Note, which sorts it into Errors, Requests and Events. Load
 * empties these three before it navigates, so they describe the latest page. Session stays empty
 * until the constructor has attached to a page, and the page calls depend on it.
 */
#include "HeadlessBrowser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QByteArray>

using nlohmann::json;

namespace {

const int Reply_ms = 60000; // a busy machine starts a browser slowly
const int Close_ms = 10000;
// The DevTools protocol's own descriptors on the browser's side.
const int BrowserReads = 3;
const int BrowserWrites = 4;

} // namespace

HeadlessBrowser::HeadlessBrowser()
{
    signal(SIGPIPE, SIG_IGN); // a browser that died is a failed call, not the end of the tests
    char Directory[] = "/tmp/fleet-chromium-XXXXXX";
    if (mkdtemp(Directory) == nullptr) {
        Failure = "no profile directory";
        return;
    }
    Profile = Directory;
    int In[2], Out[2];
    // Close-on-exec keeps the test's own ends out of the browser. The two ends it needs are
    // duplicated to 3 and 4 in the child, and the duplicates do not carry the flag.
    if (pipe2(In, O_CLOEXEC) != 0 || pipe2(Out, O_CLOEXEC) != 0) {
        Failure = "no pipe";
        return;
    }
    std::vector<std::string> Arguments = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic",
                                          "--no-first-run", "--disable-background-networking",
                                          "--disable-component-update", "--disable-sync",
                                          "--user-data-dir=" + Profile, "--remote-debugging-pipe"};
    // Chromium refuses to start as root while its sandbox is on.
    if (geteuid() == 0)
        Arguments.push_back("--no-sandbox");
    Arguments.push_back("about:blank");
    const bool Running = Chromium.Start(Arguments, "", Profile + "/stderr.txt",
                                        {{BrowserReads, In[0]}, {BrowserWrites, Out[1]}});
    // The browser's ends are closed here too. If the test kept Out[1] open, its own copy would
    // prevent the end of file that tells Next the browser is gone.
    close(In[0]);
    close(Out[1]);
    ToBrowser = In[1];
    FromBrowser = Out[0];
    if (!Running) {
        Failure = "chromium not started";
        return;
    }
    // These two calls go to the browser itself, as there is no session yet. With flatten, the
    // page's messages use the same pipe and are told apart by their sessionId.
    const json Target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
    // A failed Call returns null, which contains nothing, so the constructor stops here with
    // Session empty and Started() false.
    if (!Target.contains("targetId"))
        return;
    const json Attached =
        Call("Target.attachToTarget", {{"targetId", Target["targetId"]}, {"flatten", true}}, false);
    if (!Attached.contains("sessionId"))
        return;
    Session = Attached["sessionId"].get<std::string>();
    // The protocol sends a domain's events only after it has been enabled.
    for (const char* Domain : {"Runtime", "Log", "Network", "Page"})
        Call(std::string(Domain) + ".enable", json::object());
}

HeadlessBrowser::~HeadlessBrowser()
{
    // The browser is asked to close and given up to 10 s before Stop signals what still runs. The
    // profile goes last, when the browser no longer writes to it.
    if (ToBrowser >= 0) {
        const std::string Close = json{{"id", ++LastId}, {"method", "Browser.close"}}.dump();
        (void)!write(ToBrowser, Close.c_str(), Close.size() + 1);
        Chromium.Wait(Close_ms);
    }
    Chromium.Stop();
    if (ToBrowser >= 0)
        close(ToBrowser);
    if (FromBrowser >= 0)
        close(FromBrowser);
    if (!Profile.empty()) {
        std::error_code Ec;
        std::filesystem::remove_all(Profile, Ec);
    }
}

bool HeadlessBrowser::Next(json* Message)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Reply_ms);
    for (;;) {
        // One read may bring several messages or only part of one. Complete ones are taken from
        // the front one at a time, and the rest waits in Pending for the next call.
        const size_t End = Pending.find('\0');
        if (End != std::string::npos) {
            *Message = json::parse(Pending.substr(0, End), nullptr, false);
            Pending.erase(0, End + 1);
            return !Message->is_discarded();
        }
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline -
                                                                                 std::chrono::steady_clock::now());
        if (Left.count() <= 0) {
            Failure = "no reply from chromium in time";
            return false;
        }
        pollfd P = {FromBrowser, POLLIN, 0};
        // A negative result, as after an interrupting signal, goes round again with the remaining
        // time worked out afresh.
        if (poll(&P, 1, static_cast<int>(Left.count())) < 0)
            continue;
        char Buffer[65536];
        const ssize_t Got = read(FromBrowser, Buffer, sizeof Buffer);
        if (Got == 0) {
            Failure = "chromium closed its pipe: " + ReadWhole(Profile + "/stderr.txt");
            return false;
        }
        if (Got > 0)
            Pending.append(Buffer, static_cast<size_t>(Got));
    }
}

json HeadlessBrowser::Call(const std::string& Method, const json& Params, bool InSession)
{
    json Request = {{"id", ++LastId}, {"method", Method}, {"params", Params}};
    if (InSession)
        Request["sessionId"] = Session;
    const std::string Text = Request.dump();
    // The extra byte is the string's closing NUL, which ends the message for the browser.
    if (write(ToBrowser, Text.c_str(), Text.size() + 1) != static_cast<ssize_t>(Text.size() + 1)) {
        Failure = "cannot write to chromium";
        return nullptr;
    }
    json Message;
    while (Next(&Message)) {
        // Events carry no id and count as 0, which no request uses because ids start at 1. They
        // are noted here, since the pipe delivers them only once.
        if (Message.value("id", 0) != LastId) {
            Note(Message);
            continue;
        }
        if (Message.contains("error")) {
            Failure = Method + ": " + Message["error"].dump();
            return nullptr;
        }
        return Message["result"];
    }
    return nullptr;
}

void HeadlessBrowser::Note(const json& Event)
{
    if (Event.value("sessionId", "") != Session || !Event.contains("method"))
        return;
    const std::string Method = Event["method"];
    const json& P = Event["params"];
    if (Method == "Runtime.consoleAPICalled" &&
        (P["type"] == "error" || P["type"] == "assert" || P["type"] == "warning"))
        Errors.push_back("console: " + P["args"].dump());
    else if (Method == "Runtime.exceptionThrown")
        Errors.push_back("exception: " + P["exceptionDetails"].dump());
    else if (Method == "Log.entryAdded" && (P["entry"]["level"] == "error" || P["entry"]["level"] == "warning"))
        Errors.push_back("log: " + P["entry"].value("text", ""));
    else if (Method == "Network.requestWillBeSent")
        Requests.push_back(P["request"].value("url", ""));
    // Events of the session are kept whatever their kind, because AwaitEvent searches this list.
    Events.push_back(Event);
}

bool HeadlessBrowser::AwaitEvent(const std::string& Method)
{
    for (;;) {
        // The stored events come first: the one awaited may have arrived while a Call was reading
        // for its reply. A match stays in the list, so waiting for the same method again succeeds
        // at once until Load clears it.
        for (const json& E : Events) {
            if (E["method"] == Method)
                return true;
        }
        json Message;
        if (!Next(&Message))
            return false;
        Note(Message);
    }
}

bool HeadlessBrowser::Load(const std::string& Url)
{
    // Cleared before the request, not after, because events of the new page can come in before the
    // reply to Page.navigate.
    Errors.clear();
    Requests.clear();
    Events.clear();
    const json Navigated = Call("Page.navigate", {{"url", Url}});
    // A page that cannot be reached is no protocol error: the reply is an ordinary result with
    // errorText in it.
    if (Navigated.is_null() || Navigated.contains("errorText")) {
        Failure += " navigation: " + Navigated.dump();
        return false;
    }
    // One more round trip, so that what the page logged while loading has come in.
    return AwaitEvent("Page.loadEventFired") && !Call("Runtime.evaluate", {{"expression", "1"}}).is_null();
}

json HeadlessBrowser::Evaluate(const std::string& Expression)
{
    // returnByValue asks for the value itself as JSON; an object would otherwise come back as a
    // mere handle.
    const json Result = Call("Runtime.evaluate", {{"expression", Expression}, {"returnByValue", true}});
    if (Result.is_null())
        return nullptr;
    // An expression that throws also gives an ordinary result, marked by exceptionDetails. One
    // that yields undefined has no value and returns null further down.
    if (Result.contains("exceptionDetails")) {
        Failure = "evaluation: " + Result["exceptionDetails"].dump();
        return nullptr;
    }
    return Result["result"].value("value", json());
}

void HeadlessBrowser::Resize(int Width, int Height)
{
    // A scale factor of 1 makes one CSS pixel one pixel of the screenshot. The override stays in
    // force after Screenshot has used it.
    Call("Emulation.setDeviceMetricsOverride",
         {{"width", Width}, {"height", Height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

bool HeadlessBrowser::Screenshot(const std::string& PngFile, int Width, int Height)
{
    Resize(Width, Height);
    const json Shot = Call("Page.captureScreenshot", {{"format", "png"}});
    if (!Shot.contains("data"))
        return false;
    // The protocol sends the image as base64 text within the JSON, so it is decoded before it is
    // written.
    const QByteArray Png = QByteArray::fromBase64(QByteArray::fromStdString(Shot["data"].get<std::string>()));
    std::ofstream File(PngFile, std::ios::binary);
    File.write(Png.constData(), Png.size());
    return static_cast<bool>(File);
}
