/*
 * Gives tests a small blocking HTTP client, a polling wait and a webhook server, all on plain
 * sockets bound to the loopback address. The server runs one thread that handles connections in
 * turn and stores each body in a list guarded by a mutex, which other threads read as a copy. A
 * pipe wakes that thread when the receiver is destroyed.
 */
#include "LoopbackHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace LoopbackHttp {

namespace {

const int Poll_ms = 50;
// Limits each wait for more data, not the whole message.
const int ReadTimeOut_ms = 10000;
// Applied to the headers and to the announced body length separately.
const size_t MaxRequest = 1 << 20;

sockaddr_in Loopback(int Port)
{
    sockaddr_in A = {};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<uint16_t>(Port));
    return A;
}

// Everything the peer sends until it closes or stops for ReadTimeOut_ms.
bool ReadSome(int Fd, std::string* Into)
{
    // Takes one chunk per call, so callers loop. False covers a closed peer, an error and silence
    // for ReadTimeOut_ms alike.
    pollfd P = {Fd, POLLIN, 0};
    if (poll(&P, 1, ReadTimeOut_ms) <= 0)
        return false;
    char Buffer[65536];
    const ssize_t Got = read(Fd, Buffer, sizeof Buffer);
    if (Got <= 0)
        return false;
    Into->append(Buffer, static_cast<size_t>(Got));
    return true;
}

} // namespace

int FreePort()
{
    const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; getsockname then tells which it took. A failure leaves 0.
    sockaddr_in A = Loopback(0);
    socklen_t Size = sizeof A;
    int Port = 0;
    if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
        getsockname(S, reinterpret_cast<sockaddr*>(&A), &Size) == 0)
        Port = ntohs(A.sin_port);
    close(S);
    return Port;
}

std::optional<std::string> Get(int Port, const std::string& Path)
{
    const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in A = Loopback(Port);
    if (connect(S, reinterpret_cast<const sockaddr*>(&A), sizeof A) != 0) {
        close(S);
        return std::nullopt;
    }
    // HTTP/1.0 without keep-alive has the server close after its reply, which is what ends the
    // read loop below.
    const std::string Request = "GET " + Path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string Reply;
    if (write(S, Request.data(), Request.size()) == static_cast<ssize_t>(Request.size()))
        while (ReadSome(S, &Reply)) {
        }
    close(S);
    const size_t Body = Reply.find("\r\n\r\n");
    if (Body == std::string::npos || (Reply.compare(0, 12, "HTTP/1.0 200") != 0 && Reply.compare(0, 12, "HTTP/1.1 200") != 0))
        return std::nullopt;
    return Reply.substr(Body + 4);
}

bool WaitFor(const std::function<bool()>& Done, int TimeOut_ms)
{
    // Done() is tried before the clock is looked at, so it runs at least once even with a time-out
    // of 0.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut_ms);
    while (!Done()) {
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
        poll(nullptr, 0, Poll_ms);
    }
    return true;
}

Receiver::Receiver()
{
    Listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A = Loopback(0);
    socklen_t Size = sizeof A;
    // On failure Bound stays 0 and no thread starts, so callers can check Port().
    if (bind(Listening, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(Listening, 16) != 0 ||
        getsockname(Listening, reinterpret_cast<sockaddr*>(&A), &Size) != 0 || pipe2(WakeFds, O_CLOEXEC) != 0)
        return;
    Bound = ntohs(A.sin_port);
    Server = std::thread(&Receiver::Serve, this);
}

Receiver::~Receiver()
{
    // The thread polls without a time limit, so a byte in the pipe has to wake it. Joining comes
    // before closing, as the thread still uses these descriptors.
    if (Server.joinable()) {
        const char Quit = 'q';
        (void)!write(WakeFds[1], &Quit, 1);
        Server.join();
    }
    for (int Fd : {Listening, WakeFds[0], WakeFds[1]})
        if (Fd >= 0)
            close(Fd);
}

std::vector<std::string> Receiver::Bodies() const
{
    std::lock_guard<std::mutex> Hold(Lock);
    return Received;
}

void Receiver::Serve()
{
    for (;;) {
        pollfd P[2] = {{Listening, POLLIN, 0}, {WakeFds[0], POLLIN, 0}};
        if (poll(P, 2, -1) < 0 || (P[1].revents & POLLIN))
            return;
        const int Connection = accept4(Listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (Connection >= 0) {
            Answer(Connection);
            close(Connection);
        }
    }
}

// One request: its headers, then Content-Length bytes of body.
void Receiver::Answer(int Connection)
{
    std::string Request;
    size_t HeaderEnd;
    while ((HeaderEnd = Request.find("\r\n\r\n")) == std::string::npos)
        if (Request.size() > MaxRequest || !ReadSome(Connection, &Request))
            return;
    size_t Length = 0;
    // A match past HeaderEnd belongs to the body and is ignored. With no such header, Length stays
    // 0 and an empty body is kept.
    for (const char* Name : {"Content-Length:", "content-length:"}) {
        const size_t At = Request.find(Name);
        if (At != std::string::npos && At < HeaderEnd)
            Length = strtoul(Request.c_str() + At + strlen(Name), nullptr, 10);
    }
    if (Length > MaxRequest)
        return;
    // With the headers ending at 100 and a Length of 50, 154 bytes are needed: 4 are the blank
    // line.
    while (Request.size() < HeaderEnd + 4 + Length)
        if (!ReadSome(Connection, &Request))
            return;
    {
        // Stored before the reply goes out, so a sender that has its 200 can count on Bodies()
        // having it.
        std::lock_guard<std::mutex> Hold(Lock);
        Received.push_back(Request.substr(HeaderEnd + 4, Length));
    }
    const char Reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(Connection, Reply, sizeof Reply - 1);
}

} // namespace LoopbackHttp
