// A peer on 127.0.0.1 that accepts every connection and never sends a byte:
// a broker that hangs, or some other service on the port. Header-only (Boost
// Asio); the accepted connections stay open until the peer goes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace veltrona::test {

class SilentPeer {
public:
    SilentPeer() : m_acceptor(m_io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
    {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }

    ~SilentPeer()
    {
        m_io.stop();
        m_thread.join();
    }

    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    int port() const { return m_acceptor.local_endpoint().port(); }
    int acceptedConnections() const { return m_acceptedCount.load(); }

private:
    void accept()
    {
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(m_io);
        m_acceptor.async_accept(*socket, [this, socket](const boost::system::error_code& error) {
            if (error)
                return;
            m_accepted.push_back(socket);  //< Kept open, never read or written.
            ++m_acceptedCount;
            accept();
        });
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> m_accepted;  //< I/O thread only
    std::atomic<int> m_acceptedCount{0};
    std::thread m_thread;
};

}  // namespace veltrona::test
