// One AMQP 0-9-1 connection to a broker over one TCP socket.
//
// Resolves the broker's host, connects, drives the protocol object
// AMQP::Connection (this class is its handler), writes what it hands over,
// sends heartbeat frames on a timer and closes the socket when asked. Every
// step runs on the thread that runs `io`; the public operations only post.
//
// The owner creates one connection per attempt, sets the three callbacks,
// opens it, and destroys it inside `on_closed` (or after the I/O thread has
// stopped). Posted steps and socket/timer completions carry a weak liveness
// token, so a step still queued when the connection is destroyed does
// nothing.
//
// Rules that keep the broker's behaviour from hurting the host:
// - A close reported by the protocol object (onClosed) runs the ordinary
//   close as a posted step, so it ends in `on_closed` and the owner replaces
//   the connection; the protocol object is never destroyed inside its own
//   call.
// - After the protocol object reported an error or its close it gets no more
//   input and no further read is started.
// - A parse that consumes nothing although a whole frame is buffered is a
//   protocol error (error line, no further read); a frame announced beyond
//   the maximum frame size is refused the same way.
// - A close gives up a name lookup in flight at once (the system's lookup
//   is left to end on its own), and a connect that completes after the
//   close has begun is dropped (the socket is closed again), so the close
//   wait always ends and never waits for a slow DNS server.
// - The write queue holds at most max_queued_bytes; beyond that the
//   connection reports an error and is replaced.
// - A close of a connected socket ends the connection in order: an AMQP
//   connection that is open (or still opening) is closed with the protocol's
//   handshake (connection.close, then the broker's close-ok), then what is
//   queued goes out, our side is shut down and the broker's remaining input
//   is read until it closes too, so that an acknowledgement or publication
//   handed over just before the close reaches the broker and the broker sees
//   a client that said goodbye. The whole of it takes at most
//   close_flush_limit; then the socket is cut.
#pragma once

#include "async_amqp/log.h"

#include <veltrona/host_resolver.h>

#include <amqpcpp.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace async_amqp {

class connection_t : public AMQP::ConnectionHandler, public log_t {
    // Declared first so that they outlive every other member: the protocol
    // object may still call the handler while it is destroyed.
    bool destroying_ = false;
    std::shared_ptr<bool> alive_;

public:
    using ready_callback_t = std::function<void(connection_t&)>;
    using error_callback_t = std::function<void(connection_t&, const std::string& message)>;
    using closed_callback_t = std::function<void(connection_t&)>;

    // Pending-operation bits of `flags`.
    static constexpr int32_t resolving = 0x01;
    static constexpr int32_t connecting = 0x02;
    static constexpr int32_t reading = 0x04;
    static constexpr int32_t writing = 0x08;
    static constexpr int32_t closing = 0x10;

    // Bytes waiting in the write queue beyond which a new buffer is refused as
    // a write error (a broker that stops reading must not make the queue grow
    // without end). A single buffer larger than this still goes out when the
    // queue is empty.
    static constexpr size_t max_queued_bytes = 256u * 1024u * 1024u;

    connection_t(boost::asio::io_context& io, AMQP::Address address, log_handler_t handler);
    ~connection_t() override;
    connection_t(const connection_t&) = delete;
    connection_t& operator=(const connection_t&) = delete;

    // Thread-safe: these only post.
    void open();
    void close();
    void do_heartbeat(uint16_t seconds);

    // AMQP::ConnectionHandler
    uint16_t onNegotiate(AMQP::Connection* connection, uint16_t interval) override;
    void onData(AMQP::Connection* connection, const char* buffer, size_t size) override;
    void onError(AMQP::Connection* connection, const char* message) override;
    void onReady(AMQP::Connection* connection) override;
    void onClosed(AMQP::Connection* connection) override;

    boost::asio::io_context& io;
    const bool secure;
    const AMQP::Address address;
    veltrona::utils::HostResolver resolver;
    std::optional<AMQP::Connection> amqp;
    boost::asio::streambuf read_buffer;
    std::vector<char> input;
    std::deque<std::vector<char>> output;
    ready_callback_t on_ready;
    error_callback_t on_error;
    closed_callback_t on_closed;
    int32_t flags = 0;
    uint16_t heartbeat = 0;
    boost::asio::steady_timer timer;
    std::unique_ptr<boost::asio::ip::tcp::socket> socket;

private:
    void on_open_();
    void do_resolve_();
    void on_resolve_(const boost::system::error_code& error,
                     const boost::asio::ip::tcp::resolver::results_type& endpoints);
    void do_connect_(const boost::asio::ip::tcp::resolver::results_type& endpoints);
    void on_connect_(const boost::system::error_code& error);
    void do_read_();
    void on_read_(const boost::system::error_code& error);
    void on_data_(std::vector<char>& bytes);
    void do_write_();
    void on_write_(const boost::system::error_code& error);
    void on_heartbeat(uint16_t seconds);
    void do_timeout_check_();
    void on_timeout_check_(const boost::system::error_code& error);
    void on_close_();
    void do_close_();
    void do_wait_for_closed_();
    void on_wait_for_closed_();
    void start_close_handshake_();
    void end_close_handshake_();
    void half_close_();
    void do_drain_read_();
    void end_flush_();
    void cut_close_();
    void error(const std::string& message);

    // Wraps a step so that it runs only while this connection exists.
    template <typename F>
    auto guarded_(F&& step);
    template <typename F>
    void post_(F&& step);

    // One write gathers at most this many queued buffers and, beyond its
    // first buffer, at most this many bytes.
    static constexpr size_t max_gathered_buffers = 256;
    static constexpr size_t max_gathered_bytes = 1024u * 1024u;
    // The buffers of the write in flight, and how many front buffers of
    // `output` it covers.
    std::vector<boost::asio::const_buffer> write_buffers_;
    size_t writing_count_ = 0;
    // Written buffers kept for reuse by onData on the I/O thread, with the
    // bytes they hold room for.
    static constexpr size_t max_spare_buffers = 64;
    static constexpr size_t max_spare_bytes = 4u * 1024u * 1024u;
    std::vector<std::vector<char>> spare_;
    size_t spare_bytes_ = 0;
    size_t queued_bytes_ = 0;
    bool write_refused_ = false;
public:
    // A close of a connected socket ends it in order (the AMQP close
    // handshake, the write queue goes out, our side is shut down, the rest of
    // the input is read and dropped) for at most this long in all; not after
    // a failed write.
    static constexpr std::chrono::milliseconds close_flush_limit{2000};

private:
    boost::asio::steady_timer flush_timer_;
    bool connected_ = false;
    // The close waits for the broker's close-ok (or, when the AMQP
    // connection was still opening, for it to open first).
    bool handshaking_ = false;
    bool flushing_ = false;
    bool half_closed_ = false;
    bool write_failed_ = false;
    // The protocol object has reported an error or its close: it gets no more
    // input.
    bool protocol_done_ = false;
};

}  // namespace async_amqp
