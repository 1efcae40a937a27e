/*
 * Runs a small TCP proxy on its own thread, taking one connection at a time: serve() accepts,
 * handle() reads one request head and either relays it through forward() or plays the fault in
 * force at that moment. The test's thread and the proxy's thread share the fault, its method
 * filter, the counter and the stop flag, all under m_mutex. The accept loop and the silent fault
 * wait in slices of 50 ms and check the stop flag in between, so that the destructor's join is not
 * held up by them.
 */
#include "http_fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <alert_server.h>
#include <net.h>

namespace veltrona::faults {

namespace {

// A silent answer is held at most this long (the poller gives up after 5 s).
constexpr auto kLongestSilence = std::chrono::seconds(20);

} // namespace

HttpFaultProxy::HttpFaultProxy(int upstreamPort): m_upstreamPort(upstreamPort)
{
    // The listener must exist before the thread starts, because serve() polls it at once.
    m_listener = test::listenOnLoopback(&m_port);
    m_thread = std::thread([this] { serve(); });
}

HttpFaultProxy::~HttpFaultProxy()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // Joined with the mutex released, since stopping() locks it on the other thread, and before
    // the listener is closed, since serve() uses it until it returns.
    m_thread.join();
    ::close(m_listener);
}

std::string HttpFaultProxy::baseUrl() const
{
    return test::loopbackHttpUrl(m_port);
}

void HttpFaultProxy::setFault(Fault fault, const std::string& method)
{
    // Both change under one lock, so handle() cannot pair a new fault with the old method. A
    // request whose fault is already chosen keeps it.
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
    test::setSocketTimeouts(client, 5);
    const std::string request = test::readRequestHead(client);
    if (request.find("\r\n\r\n") == std::string::npos)
        return;
    char buffer[4096];

    Fault fault = Fault::none;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // rfind from position 0 is a prefix test: "DELETE " matches "DELETE /alerts/1", while the
        // space keeps a longer method name from matching.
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
                // Bytes that still arrive are read and dropped; 0 or less from recv means the peer
                // has closed or the read failed.
                if (::poll(&peer, 1, 50) > 0 && ::recv(client, buffer, sizeof(buffer), 0) <= 0)
                    return;
            }
            return;
        }
        case Fault::status500:
            test::sendAll(client, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        case Fault::status500Page:
            test::sendAll(client, test::sized("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
                "Connection: close\r\n", test::errorPage(500)));
            return;
        case Fault::garbage:
        {
            static const char kGarbage[] = "\x16\x03\x01\x02\x00 no HTTP here \xff\xfe\x00\x01\r\n\r\n";
            // The length is given because the array holds zero bytes, at which a plain C string
            // would end; the 1 taken off is the terminator.
            test::sendAll(client, std::string(kGarbage, sizeof kGarbage - 1));
            return;
        }
        case Fault::truncated:
            test::sendAll(client,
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
    test::setSocketTimeouts(upstream, 10);
    const sockaddr_in address = test::loopbackAddress(m_upstreamPort);
    // When the connection is refused, the client gets no byte, as with hangUp, but the counter
    // stays as it was.
    if (::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
    {
        test::sendAll(upstream, request);
        // The request asks for "Connection: close": the answer ends with the
        // upstream connection.
        char buffer[16384];
        for (;;)
        {
            const ssize_t n = ::recv(upstream, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            test::sendAll(client, std::string(buffer, static_cast<size_t>(n)));
        }
    }
    ::close(upstream);
}

} // namespace veltrona::faults
