// HTTP on 127.0.0.1 for the tests and benchmarks that start servers: a client for
// their pages and a webhook receiver of the test's own, standing in for a pager.
#ifndef TESTS_FLEET_LOOPBACK_HTTP_H
#define TESTS_FLEET_LOOPBACK_HTTP_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace LoopbackHttp {

// A port of 127.0.0.1 that was free when asked (bound to port 0, read back).
int FreePort();
// The body of a 200 reply to GET Path, or nothing (refused, other status).
std::optional<std::string> Get(int Port, const std::string& Path);
// Polls until Done() holds or TimeOut_ms has passed, at short intervals.
bool WaitFor(const std::function<bool()>& Done, int TimeOut_ms);

// Takes every POST on its own port and keeps the bodies, answering 200.
class Receiver
{
public:
    Receiver();
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    int Port() const { return Bound; }
    std::vector<std::string> Bodies() const;

private:
    void Serve();
    void Answer(int Connection);

    int Listening = -1;
    int Bound = 0;
    int WakeFds[2] = {-1, -1};
    std::thread Server;
    mutable std::mutex Lock;
    std::vector<std::string> Received;
};

} // namespace LoopbackHttp

#endif
