/*
 * Keeps one broker connection alive for a set of named inbound and outbound channels. A timer
 * armed in the constructor looks at intervals whether a connection is missing while the set is not
 * closed, and opens one; open() does the same at once. When a connection reports ready, the
 * channels are opened on its protocol object; an error starts a close, and the closed callback
 * drops the connection so that a later tick can replace it. The connection slot and the list of
 * waiting close() callers are changed under one recursive mutex.
 */
#include "async_amqp/channels.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace async_amqp {

namespace detail {
// Explicit instantiation compiles the non-template members of these templates for channels_t here,
// even those nothing in this unit calls.
template class channel_t_<channels_t>;
template class in_channel_t_<channels_t>;
template class out_channel_t_<channels_t>;
}  // namespace detail

namespace {

// Call only from inside a catch block: the exception being handled becomes the nested one, and
// without one the chain would end here.
[[noreturn]] void rethrow_as(const char* guard)
{
    std::throw_with_nested(std::runtime_error(guard));
}

}  // namespace

// No connection is made here; the first one comes from open() or from a timer tick on the I/O
// thread.
channels_t::channels_t(boost::asio::io_context& io, const std::string& url, log_handler_t handler)
    : log_t(std::move(handler)), io(io), url(url), reconnect_timer(io), alive_(std::make_shared<bool>(true))
{
    try {
        log(severity_level_t::debug, "async_amqp::channels_t::channels_t");
        do_wait_for_reconnection_();
    } catch (...) {
        rethrow_as("async_amqp::channels_t::channels_t");
    }
}

// Starts no orderly close itself, so an owner that wants the broker to see a goodbye calls close()
// first.
channels_t::~channels_t()
{
    log(severity_level_t::debug, "async_amqp::channels_t::~channels_t");
    // Whatever is still queued on the context for this set does nothing now.
    alive_.reset();
}

channels_t::in_channel_type& channels_t::add_in_channel(const std::string& key, const std::string& exchange,
                                                        const std::string& queue, message_handler_t handler)
{
    const auto found = in_channels.find(key);
    if (found != in_channels.end()) {
        // A key already present keeps its first exchange, queue and handler. The new arguments
        // only build a temporary that is destroyed on return.
        in_channel_type ignored(this, exchange, queue, std::move(handler));
        return found->second;
    }
    // Built in place in the map, so the channel is neither copied nor moved. The tuples hold
    // references, which stay valid until this statement ends.
    return in_channels
        .emplace(std::piecewise_construct, std::forward_as_tuple(key),
                 std::forward_as_tuple(this, exchange, queue, std::move(handler)))
        .first->second;
}

channels_t::out_channel_type& channels_t::add_out_channel(const std::string& key, const std::string& exchange,
                                                          const std::string& queue, const std::string& routing_key,
                                                          ready_handler_t handler)
{
    const auto found = out_channels.find(key);
    if (found != out_channels.end()) {
        out_channel_type ignored(this, exchange, queue, routing_key, std::move(handler));
        return found->second;
    }
    return out_channels
        .emplace(std::piecewise_construct, std::forward_as_tuple(key),
                 std::forward_as_tuple(this, exchange, queue, routing_key, std::move(handler)))
        .first->second;
}

// Read when a connection is created, so a change leaves the current connection as it is and
// applies to the next one.
void channels_t::set_heartbeat(uint16_t seconds)
{
    heartbeat.store(seconds);
}

void channels_t::open()
{
    try {
        // Cleared first, so that the timer may reconnect too. If an old connection is still
        // ending, nothing is opened below and a later tick replaces it.
        closed.exchange(false);
        std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
        if (!connection)
            open_connection_();
    } catch (...) {
        rethrow_as("async_amqp::channels_t::open");
    }
}

void channels_t::close()
{
    try {
        // Set before anything is closed; otherwise a tick after the connection has gone would open
        // a new one.
        closed.exchange(true);
        // The closed callback runs on this same thread, so waiting here would block the very step
        // waited for. The call returns with the close merely started.
        if (io.get_executor().running_in_this_thread()) {
            close_connection_();
            return;
        }
        // The channels and the connection belong to the I/O thread: hand the
        // close to it and wait until the connection has ended (its orderly
        // close is bounded by connection_t::close_flush_limit), so that a
        // program that stops the context next stops nothing half done. When
        // the context is stopped (or is not run at all) the step never runs;
        // then the I/O thread touches nothing either, and the destructor
        // releases what is left.
        if (io.stopped())
            return;
        // Shared, because the caller may give up at the deadline while the step or close_waiters_
        // still holds the promise.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> result = done->get_future();
        boost::asio::post(io, [alive = std::weak_ptr<bool>(alive_), this, done] {
            if (alive.expired())
                return;
            try {
                close_connection_();
                std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
                // Closing only posts, so a connection usually still exists here;
                // on_connection_closed_ then fulfils the promise. With none, there is nothing to
                // wait for.
                if (connection)
                    close_waiters_.push_back(done);
                else
                    done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + close_wait;
        // Waits in 10 ms slices because a context stopped meanwhile would never fulfil the
        // promise. Giving up returns without an exception.
        while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            if (io.stopped() || std::chrono::steady_clock::now() >= deadline)
                return;
        }
        // Rethrows in the caller's thread what close_connection_ threw on the I/O thread.
        result.get();
    } catch (...) {
        rethrow_as("async_amqp::channels_t::close");
    }
}

bool channels_t::publish(const std::string& key, const char* data, size_t size)
{
    try {
        const auto found = out_channels.find(key);
        if (found == out_channels.end()) {
            log(severity_level_t::error, "async_amqp::channels_t::publish: channel " + key + " not found");
            return false;
        }
        return found->second.publish(data, size);
    } catch (...) {
        rethrow_as("async_amqp::channels_t::publish");
    }
}

void channels_t::open_connection_()
{
    try {
        // open() and the timer step already hold this mutex, which is why it must be recursive.
        std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
        AMQP::Address address(url);
        connection.emplace(io, std::move(address),
                           [this](severity_level_t severity, const std::string& text) { log(severity, text); });
        try {
            // Set before open(), whose posted step may start at once on the I/O thread.
            connection->on_ready = [this](connection_t& c) { on_ready_(c); };
            connection->on_error = [this](connection_t& c, const std::string& message) {
                on_connection_error_(c, message);
            };
            connection->on_closed = [this](connection_t& c) { on_connection_closed_(c); };
            // Posted ahead of the opening step, so the value is in place when the broker
            // negotiates: with 60 stored, onNegotiate answers 60. Zero posts nothing and leaves
            // heartbeats off.
            if (const uint16_t seconds = heartbeat.load())
                connection->do_heartbeat(seconds);
            connection->open();
        } catch (...) {
            // A connection that cannot be started is not kept: the watchdog
            // tries again with a new one.
            connection.reset();
            throw;
        }
    } catch (...) {
        rethrow_as("async_amqp::channels_t::open_connection_");
    }
}

void channels_t::close_connection_()
{
    // A call made while a close is still walking the channels returns at once instead of walking
    // them again.
    if (closing_connection_)
        return;
    closing_connection_ = true;
    try {
        // Channels go first: the connection's close is only posted, so bytes they hand over are
        // queued ahead of it.
        for (auto& [key, channel] : in_channels)
            channel.close();
        for (auto& [key, channel] : out_channels)
            channel.close_connection_();
        std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
        if (connection)
            connection->close();
    } catch (...) {
        // Reset on failure as well, or later closes would be skipped.
        closing_connection_ = false;
        rethrow_as("async_amqp::channels_t::close_connection_");
    }
    closing_connection_ = false;
}

void channels_t::do_wait_for_reconnection_()
{
    try {
        reconnect_timer.expires_after(reconnect_period);
        // The token is tested before any member is touched, since destroying the timer still
        // queues its aborted handler.
        reconnect_timer.async_wait([alive = std::weak_ptr<bool>(alive_), this](const boost::system::error_code& error) {
            if (alive.expired())
                return;
            on_wait_for_reconnection_(error);
        });
    } catch (...) {
        rethrow_as("async_amqp::channels_t::do_wait_for_reconnection_");
    }
}

void channels_t::on_wait_for_reconnection_(const boost::system::error_code& error)
{
    try {
        if (error)
            throw std::system_error(error);
        {
            std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
            if (!connection && !closed.load())
                open_connection_();
        }
        do_wait_for_reconnection_();
    } catch (...) {
        log_failure("async_amqp::channels_t::on_wait_for_reconnection_");
    }
}

void channels_t::on_ready_(connection_t&)
{
    try {
        connection_t* current = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
            if (!connection)
                throw std::runtime_error("Connection is closed");
            // The pointer outlives the lock because on_connection_closed_, which empties the slot,
            // runs on this same I/O thread.
            current = &*connection;
        }
        if (!current->amqp)
            throw std::runtime_error("AMQP::Connection is closed");
        for (auto& [key, channel] : in_channels)
            channel.open(*current->amqp);
        for (auto& [key, channel] : out_channels)
            channel.open(*current->amqp);
    } catch (...) {
        log_failure("async_amqp::channels_t::on_ready_");
    }
}

void channels_t::on_connection_error_(connection_t& reporting, std::string message)
{
    try {
        reporting.log(severity_level_t::error, "async_amqp::channels_t::on_connection_error_: " + message);
        // May run inside the protocol object's own call; that works because the connection's close
        // is posted. `closed` stays false, so the timer can reconnect.
        close_connection_();
    } catch (...) {
        log_failure("async_amqp::channels_t::on_connection_error_");
    }
}

void channels_t::on_connection_closed_(connection_t& reporting)
{
    try {
        reporting.log(severity_level_t::info, "async_amqp::channels_t::on_connection_closed_: Connection closed");
        std::vector<std::shared_ptr<std::promise<void>>> waiters;
        {
            std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
            // Destroys `reporting`, so it is logged through before this and not used after.
            connection.reset();
            waiters.swap(close_waiters_);
        }
        // Fulfilled after the reset and outside the lock, so a woken close() caller finds the
        // connection gone and the mutex released.
        for (const auto& waiter : waiters)
            waiter->set_value();
    } catch (...) {
        log_failure("async_amqp::channels_t::on_connection_closed_");
    }
}

}  // namespace async_amqp
