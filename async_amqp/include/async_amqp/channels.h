// The channel set: the one object of the AMQP client that a program uses.
//
// Created on an io_context that the program runs on a thread of its own, with
// a broker URL and a log callback. The program adds named in- and
// out-channels, sets the heartbeat, opens the set, publishes through it,
// closes it, stops the context, joins its thread and destroys the set.
//
// The set owns one connection at a time. When it is ready every channel is
// opened on it; when it or a channel fails it is closed with all channels;
// a watchdog ticking every 5 s opens a new one whenever there is none and the
// set is not closed.
#pragma once

#include "async_amqp/channel.h"
#include "async_amqp/connection.h"
#include "async_amqp/log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace async_amqp {

class channels_t : public log_t {
public:
    using in_channel_type = detail::in_channel_t_<channels_t>;
    using out_channel_type = detail::out_channel_t_<channels_t>;

    // How long close() waits for the I/O thread to carry out the close.
    static constexpr std::chrono::seconds close_wait = std::chrono::seconds(5);
    static constexpr std::chrono::seconds reconnect_period = std::chrono::seconds(5);

    channels_t(boost::asio::io_context& io, const std::string& url, log_handler_t handler);
    // Must run when no thread runs the I/O context.
    ~channels_t();
    channels_t(const channels_t&) = delete;
    channels_t& operator=(const channels_t&) = delete;

    // Before open() and before the I/O thread starts. A key already present
    // keeps its channel; the new one is built and dropped at once. Returns the
    // channel kept under the key (an out-channel's outcome callbacks may be
    // set through it, before the I/O thread starts).
    in_channel_type& add_in_channel(const std::string& key, const std::string& exchange, const std::string& queue,
                                    message_handler_t handler);
    out_channel_type& add_out_channel(const std::string& key, const std::string& exchange,
                                      const std::string& queue, const std::string& routing_key,
                                      ready_handler_t handler);
    void set_heartbeat(uint16_t seconds);

    // Clears `closed` and opens a connection when there is none. A connection
    // that still exists (connecting, ready or still closing) is left alone;
    // once a closing one is gone, the watchdog opens the next.
    void open();
    // Sets `closed` and closes the channels and the connection, on the I/O
    // thread. Called there, it starts the close and returns. Called on
    // another thread, it hands the close to the context and waits until the
    // connection has ended (the AMQP close handshake and the orderly end of
    // the socket, at most connection_t::close_flush_limit) or close_wait has
    // passed, or the context is stopped.
    void close();
    // Any thread: queues a copy of the bytes for the out-channel under key.
    bool publish(const std::string& key, const char* data, size_t size);

    // Any thread: publications handed over by publish() and not settled yet,
    // and their body bytes. A publication is settled when the broker
    // confirms it, when it is lost or fails, when it is dropped because no
    // channel could take it, and when a close releases the confirm
    // bookkeeping (or the set goes) with it still waiting. Until then its
    // body is held in the posted step, the write queue or the outcome
    // callbacks, so a program bounds its memory by these two counts.
    size_t pending_messages() const { return pending_->messages.load(); }
    size_t pending_bytes() const { return pending_->bytes.load(); }

    boost::asio::io_context& io;
    const std::string url;
    boost::asio::steady_timer reconnect_timer;
    std::optional<connection_t> connection;
    std::map<std::string, in_channel_type> in_channels;
    std::map<std::string, out_channel_type> out_channels;
    std::atomic<bool> closed{false};
    std::atomic<uint16_t> heartbeat{0};

private:
    template <typename>
    friend class detail::channel_t_;
    template <typename>
    friend class detail::in_channel_t_;
    template <typename>
    friend class detail::out_channel_t_;

    void open_connection_();
    void close_connection_();
    void do_wait_for_reconnection_();
    void on_wait_for_reconnection_(const boost::system::error_code& error);
    void on_ready_(connection_t& connection);
    void on_connection_error_(connection_t& connection, std::string message);
    void on_connection_closed_(connection_t& connection);

    // Guards `connection` itself (empty or not) between open() on the
    // program's thread and the I/O thread. Recursive: a log callback or
    // message handler on the I/O thread may call close().
    std::recursive_mutex connection_mutex_;
    // close_connection_ running: a channel's error reported while its
    // channel is closed must not start a second, nested close.
    bool closing_connection_ = false;
    // Callers of close() on other threads waiting for the connection to end;
    // under connection_mutex_.
    std::vector<std::shared_ptr<std::promise<void>>> close_waiters_;
    // Weakly held by every step this set queues on the I/O context.
    std::shared_ptr<bool> alive_;
    // Shared with every pending publication, which may outlive the set.
    const std::shared_ptr<detail::pending_counters_t_> pending_ = std::make_shared<detail::pending_counters_t_>();
};

}  // namespace async_amqp
