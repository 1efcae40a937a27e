/*
 * Relays TCP traffic between test clients and the broker on one I/O thread, and closes broker
 * connections picked by client port through rabbitmqctl. Each accepted socket becomes a session
 * that connects upstream and then runs two read-then-write loops, one per direction. The
 * client-to-broker loop also obeys the hold and sink switches and feeds the frame counters.
 * Pending handlers own the session, while the proxy keeps weak pointers for cutting it. Switches
 * and counters are atomic; the session list, the ports and the last end text are shared with test
 * threads under the mutex.
 */
#include "test_support.h"

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sstream>

namespace async_amqp_test {

using boost::asio::ip::tcp;

// The broker's peer port is the local port on the client's side, so ports taken from
// upstreamPorts() select proxied connections. Each row is split at its tab into pid and port, and
// the pid names the connection to close.
int closeBrokerConnections(const std::vector<uint16_t>& peerPorts)
{
    int closedCount = 0;
    const std::string listing = runCommand("rabbitmqctl -q list_connections --no-table-headers pid peer_port");
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        // A row without a tab holds no pid and port pair, so it is passed over.
        if (tab == std::string::npos)
            continue;
        const std::string pid = line.substr(0, tab);
        const int port = std::atoi(line.c_str() + tab + 1);
        for (uint16_t wanted : peerPorts) {
            if (port == wanted) {
                runCommand("rabbitmqctl -q close_connection '" + pid + "' 'closed by the async_amqp tests'");
                ++closedCount;
            }
        }
    }
    return closedCount;
}

// One proxied connection: two sockets pumped both ways; the client-to-broker
// stream is split into frames to count the heartbeats.
struct LoopbackProxy::Session : std::enable_shared_from_this<Session> {
    Session(boost::asio::io_context& io, LoopbackProxy& proxy)
        : client(io), upstream(io), holdTimer(io), proxy(proxy)
    {
    }

    // Needs the client socket already moved in. The connect blocks the I/O thread, so both sockets
    // are open before either loop starts; if it fails, the client's connection is closed too.
    void start(uint16_t targetPort)
    {
        boost::system::error_code error;
        upstream.connect({boost::asio::ip::make_address("127.0.0.1"), targetPort}, error);
        if (error) {
            close();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(proxy.mutex_);
            proxy.upstreamPorts_.push_back(upstream.local_endpoint(error).port());
        }
        pump(client, upstream, fromClient, true);
        pump(upstream, client, fromBroker, false);
    }

    // Does one round for one direction and starts the next only after the write has finished, so
    // the buffer is never refilled while it is being sent. The references point into the session
    // itself, which the captured self keeps alive.
    void pump(tcp::socket& from, tcp::socket& to, std::array<char, 65536>& buffer, bool countFrames)
    {
        // The switch is looked at before each read, so a read already waiting when the hold begins
        // still completes.
        if (countFrames && proxy.holding_) {
            // Client to broker is held: look again a little later.
            holdTimer.expires_after(std::chrono::milliseconds(5));
            holdTimer.async_wait([self = shared_from_this(), &from, &to, &buffer, countFrames](
                                     const boost::system::error_code& error) {
                if (!error)
                    self->pump(from, to, buffer, countFrames);
            });
            return;
        }
        from.async_read_some(boost::asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer,
                                                           countFrames](const boost::system::error_code& error,
                                                                        size_t n) {
            if (error && countFrames) {
                std::lock_guard<std::mutex> lock(self->proxy.mutex_);
                self->proxy.clientEnd_ = error == boost::asio::error::eof ? "eof" : error.message();
            }
            // Counted ahead of the sink test, so dropped bytes are included.
            if (!error && countFrames)
                self->proxy.fromClients_ += n;
            // Sunk data goes straight to the next read, neither forwarded nor scanned for frames.
            if (!error && countFrames && self->proxy.sinking_) {
                self->pump(from, to, buffer, countFrames);
                return;
            }
            // The first end of stream raises the counter to 1 and passes on a half close; the
            // second makes it 2 and falls through to the full close. Other errors skip the counter
            // and close both sockets at once.
            if (error == boost::asio::error::eof && ++self->directionsEnded < 2) {
                // One side finished sending: pass the half close on and let
                // the other direction run to its end.
                boost::system::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            if (error) {
                self->close();
                return;
            }
            if (countFrames)
                self->scan(buffer.data(), n);
            boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n),
                                     [self, &from, &to, &buffer, countFrames](const boost::system::error_code& e,
                                                                              size_t) {
                                         if (e) {
                                             self->close();
                                             return;
                                         }
                                         self->pump(from, to, buffer, countFrames);
                                     });
        });
    }

    // Protocol header first (8 bytes), then frames: type, channel (2), size
    // (4), payload, end octet. Type 8 is a heartbeat, type 1 a method (class
    // and method ids first in its payload).
    void scan(const char* data, size_t n)
    {
        // A read can end anywhere within a frame, so bytes gather here until a frame is whole.
        pending.append(data, n);
        size_t pos = 0;
        if (!headerSeen) {
            if (pending.size() < 8)
                return;
            headerSeen = true;
            pos = 8;
        }
        // Type, channel and size take 7 bytes, and the size can't be read before they are all
        // there.
        while (pending.size() - pos >= 7) {
            const auto* p = reinterpret_cast<const unsigned char*>(pending.data() + pos);
            // The size is big-endian: bytes 0, 0, 1, 0 give 256.
            const uint32_t size = (uint32_t(p[3]) << 24) | (uint32_t(p[4]) << 16) | (uint32_t(p[5]) << 8) | p[6];
            // Widened to 64 bits so that a size near the 32-bit limit can't wrap. A heartbeat with
            // an empty payload needs 7 + 0 + 1 = 8 bytes.
            if (pending.size() - pos < 7 + uint64_t(size) + 1)
                break;
            if (p[0] == 8)
                ++proxy.heartbeats_;
            // A method frame on channel 0 whose class and method are 10 and
            // 50: connection.close.
            if (p[0] == 1 && p[1] == 0 && p[2] == 0 && size >= 4 && p[7] == 0 && p[8] == 10 && p[9] == 0
                && p[10] == 50)
                ++proxy.connectionCloses_;
            pos += 7 + size + 1;
        }
        // Drops the header and the whole frames just walked; the unfinished tail waits for the
        // next read.
        pending.erase(0, pos);
    }

    // May run more than once, as both directions can fail: the error codes keep a repeated close
    // from throwing. Closing also ends the pending socket operations with an error, which lets
    // their handlers release the session.
    void close()
    {
        boost::system::error_code ignored;
        client.close(ignored);
        upstream.close(ignored);
    }

    tcp::socket client;
    tcp::socket upstream;
    boost::asio::steady_timer holdTimer;
    LoopbackProxy& proxy;
    std::array<char, 65536> fromClient{};
    std::array<char, 65536> fromBroker{};
    std::string pending;
    bool headerSeen = false;
    int directionsEnded = 0;
};

// Port 0 lets the system pick a free port, which is read back before the thread starts. The first
// accept is queued before run(), which would otherwise return at once for lack of work.
LoopbackProxy::LoopbackProxy(uint16_t targetPort)
    : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), targetPort_(targetPort)
{
    port_ = acceptor_.local_endpoint().port();
    accept_();
    thread_ = std::thread([this] { io_.run(); });
}

LoopbackProxy::~LoopbackProxy()
{
    // The pending accept would keep run() going, so the context is stopped before the join.
    io_.stop();
    if (thread_.joinable())
        thread_.join();
}

void LoopbackProxy::accept_()
{
    acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        if (error)
            return;
        ++accepted_;
        auto session = std::make_shared<Session>(io_, *this);
        session->client = std::move(socket);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Held weakly, so a session goes away once its last handler is done.
            sessions_.push_back(session);
        }
        session->start(targetPort_);
        // Asks for the next client; without this only one connection would be accepted.
        accept_();
    });
}

std::vector<uint16_t> LoopbackProxy::upstreamPorts() const
{
    // Returns a copy made under the lock. Ports stay listed after their connection has ended.
    std::lock_guard<std::mutex> lock(mutex_);
    return upstreamPorts_;
}

bool LoopbackProxy::dropAll()
{
    // Shared with the posted handler, so the promise is still there if that handler runs after the
    // wait below has timed out.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The sockets are used on the I/O thread, so they are closed there as well. Calling this from
    // that thread would block the very handler it waits for.
    boost::asio::post(io_, [this, done] {
        std::vector<std::weak_ptr<Session>> sessions;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Empties the list under the lock, so closing happens without it and a later call
            // handles only newer sessions.
            sessions.swap(sessions_);
        }
        for (auto& weak : sessions)
            if (auto session = weak.lock())
                session->close();
        done->set_value();
    });
    return finished.wait_for(20s) == std::future_status::ready;
}

}  // namespace async_amqp_test
