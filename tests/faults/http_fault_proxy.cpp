#include "http_fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace veltrona::faults {

namespace {

// A silent answer is held at most this long (the poller gives up after 5 s).
constexpr auto kLongestSilence = std::chrono::seconds(20);

void sendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

void setTimeouts(int fd, int seconds)
{
    timeval timeout{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

} // namespace

HttpFaultProxy::HttpFaultProxy(int upstreamPort): m_upstreamPort(upstreamPort)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (m_listener < 0
        || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (m_listener >= 0)
            ::close(m_listener);
        throw std::runtime_error("HttpFaultProxy: cannot listen");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

HttpFaultProxy::~HttpFaultProxy()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_thread.join();
    ::close(m_listener);
}

std::string HttpFaultProxy::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void HttpFaultProxy::setFault(Fault fault, const std::string& method)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_fault = fault;
    m_method = method;
}

size_t HttpFaultProxy::faultyAnswers() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_faultyAnswers;
}

bool HttpFaultProxy::stopping() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

void HttpFaultProxy::serve()
{
    // The poller sends one request at a time: one connection after the other.
    while (!stopping())
    {
        pollfd listener{m_listener, POLLIN, 0};
        if (::poll(&listener, 1, 50) <= 0)
            continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        handle(client);
        ::close(client);
    }
}

void HttpFaultProxy::handle(int client)
{
    setTimeouts(client, 5);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536)
    {
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<size_t>(n));
    }

    Fault fault = Fault::none;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_method.empty() || request.rfind(m_method + " ", 0) == 0)
            fault = m_fault;
        if (fault != Fault::none)
            ++m_faultyAnswers;
    }

    switch (fault)
    {
        case Fault::none:
            forward(client, request);
            return;
        case Fault::silence:
        {
            // Until the client gives up (its end of the connection closes).
            const auto until = std::chrono::steady_clock::now() + kLongestSilence;
            while (!stopping() && std::chrono::steady_clock::now() < until)
            {
                pollfd peer{client, POLLIN, 0};
                if (::poll(&peer, 1, 50) > 0 && ::recv(client, buffer, sizeof(buffer), 0) <= 0)
                    return;
            }
            return;
        }
        case Fault::status500:
            sendAll(client, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        case Fault::garbage:
        {
            static const char kGarbage[] = "\x16\x03\x01\x02\x00 no HTTP here \xff\xfe\x00\x01\r\n\r\n";
            sendAll(client, std::string(kGarbage, sizeof kGarbage - 1));
            return;
        }
        case Fault::truncated:
            sendAll(client,
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n"
                "Connection: close\r\n\r\n[{\"alertURL\":\"http://127.0.0.1/alerts/");
            return;
        case Fault::hangUp:
            return;
    }
}

void HttpFaultProxy::forward(int client, const std::string& request)
{
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0)
        return;
    setTimeouts(upstream, 10);
    sockaddr_in address = loopback(m_upstreamPort);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
    {
        sendAll(upstream, request);
        // The request asks for "Connection: close": the answer ends with the
        // upstream connection.
        char buffer[16384];
        for (;;)
        {
            const ssize_t n = ::recv(upstream, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            sendAll(client, std::string(buffer, static_cast<size_t>(n)));
        }
    }
    ::close(upstream);
}

} // namespace veltrona::faults
