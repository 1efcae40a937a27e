// Helpers of the async_amqp tests: log capture, a client harness that runs the
// I/O context on its own thread, a loopback TCP proxy in front of the broker,
// and a few broker utilities.
#pragma once

#include "async_amqp/channels.h"

#include <broker_client.h>
#include <net.h>
#include <waiting.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace async_amqp_test {

using namespace std::chrono_literals;
using async_amqp::severity_level_t;
using veltrona::test::BrokerClient;
using veltrona::test::freeLoopbackPort;
using veltrona::test::pollUntil;

// Connects `admin` to the test broker; empty when it did, otherwise why not.
// A broker test then skips itself (the label "broker" makes scripts/test.sh
// fail on that).
inline std::string connectTestBroker(std::optional<BrokerClient>& admin)
{
    try {
        admin.emplace();
        return {};
    } catch (const std::exception& e) {
        return std::string("test broker not reachable (") + e.what() + "); start it with scripts/broker.sh start";
    }
}

// The test broker's credentials at a port of 127.0.0.1.
inline std::string amqpUrl(int port)
{
    return BrokerClient::url(port);
}

struct LogLine {
    severity_level_t severity;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& line)
{
    return os << static_cast<int>(line.severity) << " \"" << line.text << "\"";
}

// Thread-safe store of every line a channel set logs.
class LogCapture {
public:
    async_amqp::log_handler_t handler()
    {
        return [this](severity_level_t severity, const std::string& text) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back({severity, text});
            }
            changed_.notify_all();
        };
    }

    std::vector<LogLine> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    size_t count(const std::function<bool(const LogLine&)>& match) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& line : lines_)
            n += match(line) ? 1 : 0;
        return n;
    }

    size_t countExact(const std::string& text) const
    {
        return count([&](const LogLine& l) { return l.text == text; });
    }

    size_t countPrefix(const std::string& prefix) const
    {
        return count([&](const LogLine& l) { return l.text.rfind(prefix, 0) == 0; });
    }

    // Waits until the predicate holds over the lines, or the deadline passes.
    bool waitFor(const std::function<bool(const std::vector<LogLine>&)>& predicate,
                 std::chrono::milliseconds timeout = 30s) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return predicate(lines_); });
    }

    bool waitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout = 30s) const
    {
        return waitFor(
            [&](const std::vector<LogLine>& lines) {
                size_t k = 0;
                for (const auto& l : lines)
                    k += l.text == text ? 1 : 0;
                return k >= n;
            },
            timeout);
    }

    bool waitForPrefixCount(const std::string& prefix, size_t n, std::chrono::milliseconds timeout = 30s) const
    {
        return waitFor(
            [&](const std::vector<LogLine>& lines) {
                size_t k = 0;
                for (const auto& l : lines)
                    k += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
                return k >= n;
            },
            timeout);
    }

    std::string dump() const
    {
        std::string out;
        for (const auto& l : lines())
            out += std::to_string(static_cast<int>(l.severity)) + " " + l.text.substr(0, 300) + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogLine> lines_;
};

// The ready handler of an out-channel, which tells the test once: a channel
// gets ready again after each reconnection.
class ReadyOnce {
public:
    async_amqp::ready_handler_t handler()
    {
        return [this](auto&) {
            if (!set_.exchange(true))
                promise_.set_value();
        };
    }

    // True once the channel got ready within the timeout.
    bool wait(std::chrono::milliseconds timeout = 30s) const
    {
        return future_.wait_for(timeout) == std::future_status::ready;
    }

private:
    std::promise<void> promise_;
    std::future<void> future_ = promise_.get_future();
    std::atomic<bool> set_{false};
};

// A channel set on its own I/O context and thread, stopped in the order the
// plugins use: close, stop the context, join, destroy.
class Client {
public:
    explicit Client(const std::string& url) { channels.emplace(io, url, log.handler()); }
    ~Client() { shutdown(); }

    void start()
    {
        thread = std::thread([this] { io.run(); });
    }

    void shutdown()
    {
        if (channels && thread.joinable()) {
            try {
                channels->close();
            } catch (...) {
            }
        }
        io.stop();
        if (thread.joinable())
            thread.join();
        channels.reset();
    }

    LogCapture log;
    boost::asio::io_context io;
    std::optional<async_amqp::channels_t> channels;
    std::thread thread;
};

inline std::string runCommand(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = ::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

// Asks the broker to close (connection.close, CONNECTION_FORCED) the
// connections whose client side uses one of the given local ports. Returns how
// many it closed.
int closeBrokerConnections(const std::vector<uint16_t>& peerPorts);

// A TCP proxy on 127.0.0.1 in front of a target port. Counts the heartbeat
// frames going from the client to the broker, remembers the local ports of
// its upstream connections and can cut every connection.
class LoopbackProxy {
public:
    explicit LoopbackProxy(uint16_t targetPort);
    ~LoopbackProxy();

    uint16_t port() const { return port_; }
    int heartbeatFrames() const { return heartbeats_.load(); }
    // connection.close methods sent by the clients (the goodbye of the AMQP
    // close handshake).
    int connectionCloses() const { return connectionCloses_.load(); }
    int acceptedConnections() const { return accepted_.load(); }
    std::vector<uint16_t> upstreamPorts() const;
    // Closes every proxied connection on both sides; false when the proxy's
    // thread did not get to it within 20 s.
    [[nodiscard]] bool dropAll();
    // While held, nothing more is read from the clients: what they send
    // stays in their own queues once the socket buffers are full.
    void holdClients(bool hold) { holding_ = hold; }
    // From now on what the clients send is read and dropped instead of
    // forwarded (the broker then sees those connections cut short).
    void sinkClients()
    {
        sinking_ = true;
        holding_ = false;
    }
    // Bytes read from the clients, forwarded or dropped.
    size_t clientBytes() const { return fromClients_.load(); }
    // How the last client connection ended its sending: "" while it has not,
    // "eof" for an orderly end, otherwise the error.
    std::string clientEnd() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return clientEnd_;
    }

    struct Session;

private:
    void accept_();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t targetPort_;
    uint16_t port_ = 0;
    std::atomic<int> heartbeats_{0};
    std::atomic<int> connectionCloses_{0};
    std::atomic<int> accepted_{0};
    std::atomic<bool> holding_{false};
    std::atomic<bool> sinking_{false};
    std::atomic<size_t> fromClients_{0};
    std::string clientEnd_;
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::vector<uint16_t> upstreamPorts_;
    std::thread thread_;
};

}  // namespace async_amqp_test
