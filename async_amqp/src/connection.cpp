#include "async_amqp/connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <exception>
#include <stdexcept>
#include <utility>

namespace async_amqp {

namespace {

constexpr int32_t in_flight =
    connection_t::resolving | connection_t::connecting | connection_t::reading | connection_t::writing;

// Frame header (7 bytes) and end octet around a payload.
constexpr uint64_t frame_overhead = 8;
// What a frame may hold before the tuning has settled the maximum.
constexpr uint64_t min_frame_limit = 131072;

[[noreturn]] void rethrow_as(const char* guard)
{
    std::throw_with_nested(std::runtime_error(guard));
}

}  // namespace

template <typename F>
auto connection_t::guarded_(F&& step)
{
    using step_t = std::decay_t<F>;
    return [alive = std::weak_ptr<bool>(alive_), step = std::forward<F>(step)](auto&&... args) mutable
        requires std::invocable<step_t&, decltype(args)...>
    {
        if (alive.expired())
            return;
        step(std::forward<decltype(args)>(args)...);
    };
}

template <typename F>
void connection_t::post_(F&& step)
{
    boost::asio::post(io, guarded_(std::forward<F>(step)));
}

connection_t::connection_t(boost::asio::io_context& io, AMQP::Address address, log_handler_t handler)
    : log_t(std::move(handler)),
      alive_(std::make_shared<bool>(true)),
      io(io),
      secure(address.secure()),
      address(std::move(address)),
      resolver(io),
      timer(io),
      flush_timer_(io)
{
    if (secure)
        log(severity_level_t::fatal, "async_amqp::connection_t::connection_t  amqps is not implemented!");
    else
        socket = std::make_unique<boost::asio::ip::tcp::socket>(io);
    log(severity_level_t::debug, "async_amqp::connection_t::connection_t");
}

connection_t::~connection_t()
{
    log(severity_level_t::debug, "async_amqp::connection_t::~connection_t");
    // From here on no queued step or completion touches this object, and the
    // handler overrides ignore what the protocol object reports while it is
    // destroyed with the other members.
    alive_.reset();
    destroying_ = true;
}

void connection_t::open()
{
    try {
        post_([this] { on_open_(); });
    } catch (...) {
        rethrow_as("async_amqp::connection_t::open");
    }
}

void connection_t::close()
{
    try {
        post_([this] { on_close_(); });
    } catch (...) {
        rethrow_as("async_amqp::connection_t::close");
    }
}

void connection_t::do_heartbeat(uint16_t seconds)
{
    try {
        post_([this, seconds] { on_heartbeat(seconds); });
    } catch (...) {
        rethrow_as("async_amqp::connection_t::do_heartbeat");
    }
}

// ---- connection sequence ----

void connection_t::on_open_()
{
    try {
        if (flags != 0)
            return;
        do_resolve_();
    } catch (...) {
        log_failure("async_amqp::connection_t::on_open_");
    }
}

void connection_t::do_resolve_()
{
    try {
        flags |= resolving;
        try {
            resolver.async_resolve(
                address.hostname(), std::to_string(address.port()), boost::asio::ip::resolver_base::flags(),
                guarded_([this](const boost::system::error_code& error,
                                const boost::asio::ip::tcp::resolver::results_type& endpoints) {
                    on_resolve_(error, endpoints);
                }));
        } catch (...) {
            flags &= ~resolving;
            throw;
        }
    } catch (...) {
        rethrow_as("async_amqp::connection_t::do_resolve_");
    }
}

void connection_t::on_resolve_(const boost::system::error_code& error,
                               const boost::asio::ip::tcp::resolver::results_type& endpoints)
{
    flags &= ~resolving;
    try {
        // A close has begun meanwhile: the lookup's result is not used.
        if (flags & closing)
            return;
        if (error) {
            this->error("async_amqp::connection_t::on_resolve_: " + error.message());
            return;
        }
        do_connect_(endpoints);
    } catch (...) {
        log_failure("async_amqp::connection_t::on_resolve_");
    }
}

void connection_t::do_connect_(const boost::asio::ip::tcp::resolver::results_type& endpoints)
{
    try {
        if (secure)
            return;
        flags |= connecting;
        try {
            boost::asio::async_connect(
                *socket, endpoints,
                guarded_([this](const boost::system::error_code& error, const boost::asio::ip::tcp::endpoint&) {
                    on_connect_(error);
                }));
        } catch (...) {
            flags &= ~connecting;
            throw;
        }
    } catch (...) {
        rethrow_as("async_amqp::connection_t::do_connect_");
    }
}

void connection_t::on_connect_(const boost::system::error_code& error)
{
    flags &= ~connecting;
    try {
        if (flags & closing) {
            // The connect completed after the close had begun (it may even
            // have opened the socket again): close it and let the wait end.
            boost::system::error_code ignored;
            if (socket)
                socket->close(ignored);
            return;
        }
        if (error) {
            this->error("async_amqp::connection_t::on_connect_: " + error.message());
            return;
        }
        if (secure)
            return;
        amqp.reset();
        protocol_done_ = false;
        connected_ = true;
        amqp.emplace(this, address.login(), address.vhost());
        // Room for one frame; bounded, since this is only a hint.
        read_buffer.prepare(static_cast<size_t>(std::min<uint64_t>(amqp->maxFrame(), min_frame_limit)));
        do_read_();
        if (!output.empty())
            do_write_();
    } catch (...) {
        log_failure("async_amqp::connection_t::on_connect_");
    }
}

// ---- read loop ----

void connection_t::do_read_()
{
    try {
        if (secure || !socket || !socket->is_open() || !amqp || protocol_done_)
            return;
        const uint64_t expected = amqp->expected();
        const uint64_t have = input.size();
        // The parse loop leaves fewer bytes than expected(), so at least one
        // byte is missing; never ask for less than that.
        const uint64_t missing = expected > have ? expected - have : 1;
        flags |= reading;
        try {
            boost::asio::async_read(*socket, read_buffer, boost::asio::transfer_at_least(static_cast<size_t>(missing)),
                                    guarded_([this](const boost::system::error_code& error, size_t) {
                                        on_read_(error);
                                    }));
        } catch (...) {
            flags &= ~reading;
            throw;
        }
    } catch (...) {
        rethrow_as("async_amqp::connection_t::do_read_");
    }
}

void connection_t::on_read_(const boost::system::error_code& error)
{
    flags &= ~reading;
    try {
        if (!amqp) {
            // Closed meanwhile: while the close drains the socket, this read
            // is part of it.
            if (half_closed_ && flushing_) {
                if (error)
                    end_flush_();
                else
                    do_drain_read_();
            }
            return;
        }
        if (error) {
            if (flags & closing) {
                // The broker ended the connection while we close it: the
                // close goes on without the handshake, and nobody is told.
                protocol_done_ = true;
                if (handshaking_)
                    end_close_handshake_();
                return;
            }
            // Nothing more comes in: the close that follows cannot wait for
            // the broker's answer.
            protocol_done_ = true;
            this->error("async_amqp::connection_t::on_read_: " + error.message());
            return;
        }
        const auto readable = read_buffer.data();
        const size_t size = boost::asio::buffer_size(readable);
        const size_t old_size = input.size();
        input.resize(old_size + size);
        boost::asio::buffer_copy(boost::asio::buffer(input.data() + old_size, size), readable);
        read_buffer.consume(size);

        while (amqp && !protocol_done_ && !input.empty() && input.size() >= amqp->expected()) {
            const uint64_t consumed = amqp->parse(AMQP::ByteBuffer(input.data(), input.size()));
            if (consumed == 0) {
                if (protocol_done_)
                    break;
                // A whole frame is there and the protocol object takes none of
                // it: reading on would spin or grow the buffer for nothing.
                protocol_done_ = true;
                this->error("async_amqp::connection_t::on_read_: the AMQP connection consumed no bytes");
                return;
            }
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(consumed, input.size())));
        }
        if (amqp && !protocol_done_) {
            // The protocol layer bounds frames by the negotiated maximum; make
            // sure a broker announcing a larger one cannot have us buffer it.
            const uint64_t limit = std::max<uint64_t>(amqp->maxFrame(), min_frame_limit) + frame_overhead;
            if (amqp->expected() > limit) {
                protocol_done_ = true;
                this->error("async_amqp::connection_t::on_read_: frame larger than the maximum frame size");
                return;
            }
        }
        do_read_();
    } catch (...) {
        log_failure("async_amqp::connection_t::on_read_");
    }
}

// ---- write queue ----

void connection_t::on_data_(std::vector<char>& bytes)
{
    try {
        const bool was_empty = output.empty();
        if (!was_empty && queued_bytes_ + bytes.size() > max_queued_bytes) {
            // The broker does not take what we send: give up the connection
            // rather than buffer without end.
            bytes.clear();
            if (!(flags & closing) && !write_refused_) {
                write_refused_ = true;
                this->error("async_amqp::connection_t::on_data_: write queue full");
            }
            return;
        }
        queued_bytes_ += bytes.size();
        output.push_back(std::move(bytes));
        if (!secure && was_empty && socket && socket->is_open())
            do_write_();
    } catch (...) {
        log_failure("async_amqp::connection_t::on_data_");
    }
}

void connection_t::do_write_()
{
    try {
        if (secure || !socket || !socket->is_open() || output.empty())
            return;
        // One write takes the front buffer and the ones queued behind it (in
        // their order, up to a bound), so that many small frames leave in
        // one system call instead of one each.
        write_buffers_.clear();
        size_t bytes = 0;
        for (const auto& buffer : output) {
            if (!write_buffers_.empty()
                && (write_buffers_.size() >= max_gathered_buffers || bytes + buffer.size() > max_gathered_bytes))
                break;
            write_buffers_.emplace_back(buffer.data(), buffer.size());
            bytes += buffer.size();
        }
        flags |= writing;
        try {
            boost::asio::async_write(*socket, write_buffers_,
                                     guarded_([this](const boost::system::error_code& error, size_t) {
                                         on_write_(error);
                                     }));
        } catch (...) {
            flags &= ~writing;
            throw;
        }
        writing_count_ = write_buffers_.size();
    } catch (...) {
        rethrow_as("async_amqp::connection_t::do_write_");
    }
}

void connection_t::on_write_(const boost::system::error_code& error)
{
    flags &= ~writing;
    const size_t written = std::min(writing_count_, output.size());
    writing_count_ = 0;
    try {
        if (error) {
            write_failed_ = true;
            // A write that the close itself cut short is no news.
            if (!(flags & closing) || error != boost::asio::error::operation_aborted)
                this->error("async_amqp::connection_t::on_write_: " + error.message());
            end_flush_();
            return;
        }
        for (size_t i = 0; i < written; ++i) {
            queued_bytes_ -= std::min(queued_bytes_, output.front().size());
            // Kept for the next bytes handed over, which then need no new
            // allocation.
            const size_t capacity = output.front().capacity();
            if (spare_.size() < max_spare_buffers && spare_bytes_ + capacity <= max_spare_bytes) {
                spare_bytes_ += capacity;
                spare_.push_back(std::move(output.front()));
            }
            output.pop_front();
        }
        if (!output.empty())
            do_write_();
        else if (flushing_)
            half_close_();
    } catch (...) {
        log_failure("async_amqp::connection_t::on_write_");
    }
}

// ---- heartbeat ----

void connection_t::on_heartbeat(uint16_t seconds)
{
    try {
        if (seconds == 0)
            return;
        heartbeat = seconds;
        do_timeout_check_();
    } catch (...) {
        log_failure("async_amqp::connection_t::on_heartbeat");
    }
}

void connection_t::do_timeout_check_()
{
    try {
        timer.expires_after(std::chrono::seconds(heartbeat));
        timer.async_wait(guarded_([this](const boost::system::error_code& error) { on_timeout_check_(error); }));
    } catch (...) {
        rethrow_as("async_amqp::connection_t::do_timeout_check_");
    }
}

void connection_t::on_timeout_check_(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    try {
        if (error)
            throw boost::system::system_error(error);
        if (amqp)
            (void) amqp->heartbeat();
        do_timeout_check_();
    } catch (...) {
        log_failure("async_amqp::connection_t::on_timeout_check_");
    }
}

// ---- close ----

void connection_t::on_close_()
{
    try {
        if (flags & closing) {
            // The protocol object has ended the close handshake (the broker's
            // close-ok, its own close, or a failure): on to the socket.
            if (handshaking_ && protocol_done_)
                end_close_handshake_();
            return;
        }
        flags |= closing;
        // A lookup in flight is given up: its handler sees the abort.
        resolver.cancel();
        if (!secure && socket && socket->is_open() && connected_ && !write_failed_) {
            // The whole orderly end is bounded; cut_close_ ends what is left
            // of it.
            flush_timer_.expires_after(close_flush_limit);
            flush_timer_.async_wait(guarded_([this](const boost::system::error_code& error) {
                if (error != boost::asio::error::operation_aborted)
                    cut_close_();
            }));
            if (amqp && !protocol_done_ && amqp->usable()) {
                // An AMQP connection says goodbye with connection.close and
                // waits for close-ok; without it the broker counts the end as
                // a client that vanished. One still opening is closed as soon
                // as it is open (onReady): the protocol has no close before.
                handshaking_ = true;
                if (amqp->ready())
                    start_close_handshake_();
                return;
            }
        }
        amqp.reset();
        do_close_();
    } catch (...) {
        log_failure("async_amqp::connection_t::on_close_");
    }
}

void connection_t::start_close_handshake_()
{
    try {
        if (!handshaking_ || !amqp || protocol_done_)
            return;
        // connection.close goes out behind everything handed over before;
        // the read loop goes on until the close-ok, which ends in onClosed
        // and on_close_.
        if (!amqp->close()) {
            protocol_done_ = true;
            end_close_handshake_();
        }
    } catch (...) {
        log_failure("async_amqp::connection_t::start_close_handshake_");
    }
}

void connection_t::end_close_handshake_()
{
    try {
        handshaking_ = false;
        amqp.reset();
        do_close_();
    } catch (...) {
        log_failure("async_amqp::connection_t::end_close_handshake_");
    }
}

void connection_t::do_close_()
{
    try {
        resolver.cancel();
        if (!secure && socket && socket->is_open()) {
            if ((flags & closing) && connected_ && !write_failed_ && !flushing_) {
                // An orderly end instead of cutting the socket: what was
                // handed over before the close goes out first (an
                // acknowledgement above all: lost, it would make the broker
                // deliver that message again), then our side is shut down and
                // what the broker still sends is read and dropped until it
                // closes too. Closing a socket with unread input makes the
                // system reset the connection, and the broker would lose
                // what it has not read yet. The timer that on_close_ armed
                // bounds it; end_flush_ then closes the socket and the wait
                // begins.
                flushing_ = true;
                if (output.empty())
                    half_close_();
                else if (!(flags & writing))
                    do_write_();
                return;
            }
            boost::system::error_code ignored;
            socket->close(ignored);
        }
        do_wait_for_closed_();
    } catch (...) {
        rethrow_as("async_amqp::connection_t::do_close_");
    }
}

void connection_t::half_close_()
{
    try {
        if (!flushing_ || half_closed_)
            return;
        half_closed_ = true;
        boost::system::error_code ignored;
        socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        // A read still in flight continues the draining when it completes.
        if (!(flags & reading))
            do_drain_read_();
    } catch (...) {
        log_failure("async_amqp::connection_t::half_close_");
    }
}

void connection_t::do_drain_read_()
{
    try {
        read_buffer.consume(read_buffer.size());
        flags |= reading;
        try {
            socket->async_read_some(read_buffer.prepare(4096),
                                    guarded_([this](const boost::system::error_code& error, size_t) {
                                        flags &= ~reading;
                                        if (error)
                                            end_flush_();
                                        else if (flushing_)
                                            do_drain_read_();
                                    }));
        } catch (...) {
            flags &= ~reading;
            throw;
        }
    } catch (...) {
        log_failure("async_amqp::connection_t::do_drain_read_");
        end_flush_();
    }
}

void connection_t::cut_close_()
{
    try {
        // The orderly end took too long (a broker that does not answer or
        // does not read): whatever is left of it is given up.
        if (!(flags & closing))
            return;
        handshaking_ = false;
        flushing_ = false;
        amqp.reset();
        boost::system::error_code ignored;
        if (socket && socket->is_open())
            socket->close(ignored);
        do_wait_for_closed_();
    } catch (...) {
        log_failure("async_amqp::connection_t::cut_close_");
    }
}

void connection_t::end_flush_()
{
    try {
        if (!flushing_)
            return;
        flushing_ = false;
        flush_timer_.cancel();
        boost::system::error_code ignored;
        if (socket && socket->is_open())
            socket->close(ignored);
        do_wait_for_closed_();
    } catch (...) {
        log_failure("async_amqp::connection_t::end_flush_");
    }
}

void connection_t::do_wait_for_closed_()
{
    try {
        if (!(flags & closing))
            return;
        if (flags & in_flight) {
            // A lookup in flight was given up by the close, and its abort is
            // queued ahead of this poll, like the aborted socket operations.
            post_([this] { on_wait_for_closed_(); });
            return;
        }
        flags = 0;
        // The owner destroys this connection inside the callback: call a copy,
        // and touch nothing of this object afterwards.
        if (on_closed) {
            const closed_callback_t callback = on_closed;
            callback(*this);
        }
    } catch (...) {
        rethrow_as("async_amqp::connection_t::do_wait_for_closed_");
    }
}

void connection_t::on_wait_for_closed_()
{
    try {
        do_wait_for_closed_();
    } catch (...) {
        log_failure("async_amqp::connection_t::on_wait_for_closed_");
    }
}

// ---- errors ----

void connection_t::error(const std::string& message)
{
    try {
        log(severity_level_t::error, message);
        if (on_error)
            on_error(*this, message);
    } catch (...) {
        rethrow_as("async_amqp::connection_t::error");
    }
}

// ---- AMQP::ConnectionHandler ----

uint16_t connection_t::onNegotiate(AMQP::Connection*, uint16_t)
{
    return heartbeat;
}

void connection_t::onData(AMQP::Connection*, const char* buffer, size_t size)
{
    if (destroying_)
        return;
    try {
        std::vector<char> bytes;
        // A buffer that a finished write left behind is reused, but only on
        // the I/O thread, which alone touches the spares.
        if (!spare_.empty() && io.get_executor().running_in_this_thread()) {
            bytes = std::move(spare_.back());
            spare_.pop_back();
            spare_bytes_ -= std::min(spare_bytes_, bytes.capacity());
        }
        bytes.assign(buffer, buffer + size);
        post_([this, bytes = std::move(bytes)]() mutable { on_data_(bytes); });
    } catch (...) {
        log_failure("async_amqp::connection_t::onData");
    }
}

void connection_t::onError(AMQP::Connection*, const char* message)
{
    if (destroying_)
        return;
    try {
        protocol_done_ = true;
        if (on_error)
            on_error(*this, message ? message : "");
    } catch (...) {
        log_failure("async_amqp::connection_t::onError");
    }
}

void connection_t::onReady(AMQP::Connection*)
{
    if (destroying_)
        return;
    try {
        if (flags & closing) {
            // A close waited for the opening to end: no channels now, the
            // close handshake instead (as a step of its own, outside the
            // protocol object's call).
            post_([this] { start_close_handshake_(); });
            return;
        }
        if (on_ready)
            on_ready(*this);
    } catch (...) {
        log_failure("async_amqp::connection_t::onReady");
    }
}

void connection_t::onClosed(AMQP::Connection*)
{
    if (destroying_)
        return;
    try {
        // The protocol object ended the connection (the broker closed it, or
        // the closing handshake finished). This is called from inside the
        // protocol object, which must not be destroyed under its own feet:
        // stop feeding it and run the ordinary close as a step of its own, so
        // the owner is told through on_closed and reconnects.
        protocol_done_ = true;
        post_([this] { on_close_(); });
    } catch (...) {
        log_failure("async_amqp::connection_t::onClosed");
    }
}

}  // namespace async_amqp
