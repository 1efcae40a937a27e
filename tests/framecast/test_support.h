// Helpers of the in-process frame streamer tests: a capture of the print
// facility, a collector of diagnostic events, an Engine with a settable clock,
// and a broker URL on which nothing listens.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <nx/kit/debug.h>
#include <nx/sdk/analytics/i_plugin.h>

#include "engine.h"

namespace framecast_test {

// Collects everything printed while it lives; readable from any thread.
class PrintCapture
{
public:
    PrintCapture(): m_stream(&m_buffer) { nx::kit::debug::setPrintStream(&m_stream); }
    ~PrintCapture() { nx::kit::debug::setPrintStream(nullptr); }

    std::string text() const { return m_buffer.text(); }

private:
    class Buffer: public std::streambuf
    {
    public:
        std::string text() const
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_text;
        }

    protected:
        int overflow(int c) override
        {
            if (c != traits_type::eof())
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_text.push_back((char) c);
            }
            return c;
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_text.append(s, (size_t) n);
            return n;
        }

    private:
        mutable std::mutex m_mutex;
        std::string m_text;
    };

    Buffer m_buffer;
    std::ostream m_stream;
};

struct Event
{
    nx::sdk::IPluginDiagnosticEvent::Level level;
    std::string caption;
    std::string description;
};

class EventCollector: public nx::sdk::analytics::IEngine::IHandler
{
public:
    void handlePluginDiagnosticEvent(nx::sdk::IPluginDiagnosticEvent* event) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({event->level(), event->caption(), event->description()});
    }

    std::vector<Event> events() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    std::vector<std::string> descriptions() const
    {
        std::vector<std::string> result;
        for (const Event& event: events())
            result.push_back(event.description);
        return result;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

// An Engine whose clock the test sets (ticks of 100 ns).
class TestEngine: public veltrona::vms_server_plugins::streaming_plugin::Engine
{
public:
    std::atomic<int64_t> now{1'700'000'000LL * 10'000'000};

protected:
    int64_t currentTime() const override { return now.load(); }
};

constexpr int64_t kSecond = 10'000'000;

// A port on 127.0.0.1 that was free a moment ago: connecting to it is refused.
inline int closedPort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

inline std::string closedPortUrl()
{
    return "amqp://veltrona:relay@127.0.0.1:" + std::to_string(closedPort()) + "/veltro";
}

} // namespace framecast_test
