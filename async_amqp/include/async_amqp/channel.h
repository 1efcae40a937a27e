// Channels of the AMQP client: the base that opens and closes one AMQP
// channel on the channel set's current connection, the consuming in-channel
// and the publishing out-channel (publisher confirms).
//
// The classes are templates over their owner, the channel set; they use its
// log, its I/O context and its close_connection_. Everything except
// out_channel_t_::publish runs on the thread that runs the owner's I/O
// context (or, for close, where the owner serialises it with that thread).
#pragma once

#include "async_amqp/log.h"

#include <amqpcpp.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace async_amqp {

class channels_t;

namespace detail {

template <typename owner_t>
class channel_t_;
template <typename owner_t>
class in_channel_t_;
template <typename owner_t>
class out_channel_t_;

}  // namespace detail

// The message handler of an in-channel: the channel and a copy of the body,
// which the handler may change or move from.
using message_handler_t = std::function<void(detail::in_channel_t_<channels_t>& channel, std::vector<char>& body)>;
// Called on the I/O thread each time an out-channel's AMQP channel is ready.
using ready_handler_t = std::function<void(detail::out_channel_t_<channels_t>& channel)>;
// Outcome callbacks of an out-channel: the channel and the message body.
using publish_handler_t = std::function<void(detail::out_channel_t_<channels_t>& channel, const std::string& body)>;
using publish_error_handler_t =
    std::function<void(detail::out_channel_t_<channels_t>& channel, const std::string& body, const char* error)>;

namespace detail {

// Publications handed to a channel set and not settled yet, with their body
// bytes. Shared by the channel set and every pending publication, so that a
// publication still queued on the I/O context when the set is gone does not
// count into freed memory.
struct pending_counters_t_ {
    std::atomic<size_t> messages{0};
    std::atomic<size_t> bytes{0};
};

// Counts one publication as pending for as long as it lives. Created when the
// publication is handed over, moved into the step queued for the I/O thread,
// then shared by the outcome callbacks; the last holder to let go settles it,
// whatever the way out (confirmed, lost, failed, dropped because the channel
// was closed, or released with the confirm bookkeeping on a close).
class pending_publication_t_ {
public:
    pending_publication_t_() = default;
    pending_publication_t_(std::shared_ptr<pending_counters_t_> counters, size_t bytes)
        : counters_(std::move(counters)), bytes_(bytes)
    {
        if (counters_) {
            counters_->messages.fetch_add(1);
            counters_->bytes.fetch_add(bytes_);
        }
    }
    pending_publication_t_(pending_publication_t_&& other) noexcept
        : counters_(std::move(other.counters_)), bytes_(other.bytes_)
    {
        other.bytes_ = 0;
    }
    pending_publication_t_& operator=(pending_publication_t_&& other) noexcept
    {
        if (this != &other) {
            release_();
            counters_ = std::move(other.counters_);
            bytes_ = other.bytes_;
            other.bytes_ = 0;
        }
        return *this;
    }
    pending_publication_t_(const pending_publication_t_&) = delete;
    pending_publication_t_& operator=(const pending_publication_t_&) = delete;
    ~pending_publication_t_() { release_(); }

private:
    void release_() noexcept
    {
        if (!counters_)
            return;
        counters_->bytes.fetch_sub(bytes_);
        counters_->messages.fetch_sub(1);
        counters_.reset();
        bytes_ = 0;
    }

    std::shared_ptr<pending_counters_t_> counters_;
    size_t bytes_ = 0;
};

template <typename owner_t>
class channel_t_ {
public:
    channel_t_(owner_t* owner, const std::string& exchange, const std::string& queue, const std::string& routing_key)
        : owner(owner), exchange(exchange), queue(queue), routing_key(routing_key), name(exchange + ":" + queue)
    {
        owner->log(severity_level_t::debug, "async_amqp::detail::channel_t_::channel_t_: " + name);
    }

    ~channel_t_()
    {
        owner->log(severity_level_t::debug, "async_amqp::detail::channel_t_::~channel_t_: " + name);
        // Not closed first: the connection it belongs to may be gone.
        channel.reset();
    }

    channel_t_(const channel_t_&) = delete;
    channel_t_& operator=(const channel_t_&) = delete;

    void open(AMQP::Connection& connection)
    {
        try {
            channel.reset();
            channel.emplace(&connection);
            channel->onError([this](const char* message) { on_channel_error_(message); });
        } catch (...) {
            std::throw_with_nested(std::runtime_error("async_amqp::detail::channel_t_::open: " + name));
        }
    }

    void close()
    {
        try {
            if (!channel)
                return;
            (void) channel->close();
            channel.reset();
        } catch (...) {
            std::throw_with_nested(std::runtime_error("async_amqp::detail::channel_t_::close: " + name));
        }
    }

    // The AMQP channel failed: log it and close the whole connection; the
    // owner's watchdog opens a new one.
    void on_channel_error_(const char* message)
    {
        try {
            owner->log(severity_level_t::error,
                       "async_amqp::detail::channel_t_::on_channel_error_: " + name + ", " + (message ? message : ""));
            owner->close_connection_();
        } catch (...) {
            owner->log_failure("async_amqp::detail::channel_t_::on_channel_error_: ", name);
        }
    }

    owner_t* owner;
    std::string exchange;
    std::string queue;
    std::string routing_key;
    std::string name;
    std::optional<AMQP::Channel> channel;
};

template <typename owner_t>
class in_channel_t_ : public channel_t_<owner_t> {
public:
    using base_t = channel_t_<owner_t>;

    in_channel_t_(owner_t* owner, const std::string& exchange, const std::string& queue, message_handler_t handler)
        : base_t(owner, exchange, queue, std::string()), message_handler(std::move(handler))
    {
    }

    // Consumes the queue with acknowledgements and a prefetch of one.
    void open(AMQP::Connection& connection)
    {
        try {
            base_t::open(connection);
            // The prefetch first: the broker applies a per-consumer limit only
            // to consumers started after it, so a consumer started before
            // would get every message of the queue at once.
            this->channel->setQos(1, false);
            this->channel->consume(this->queue, std::string(), 0, AMQP::Table())
                .onReceived([this](const AMQP::Message& message, uint64_t delivery_tag, bool redelivered) {
                    on_received_(message, delivery_tag, redelivered);
                });
        } catch (...) {
            std::throw_with_nested(std::runtime_error("async_amqp::detail::in_channel_t_::open: " + this->name));
        }
    }

    void on_received_(const AMQP::Message& message, uint64_t delivery_tag, bool /*redelivered*/)
    {
        try {
            // Acknowledged before anything else: a message that the handler
            // fails on is not delivered again.
            if (this->channel)
                this->channel->ack(delivery_tag, 0);
            const std::string body = message.bodySize() > 0
                ? std::string(message.body(), static_cast<size_t>(message.bodySize()))
                : std::string();
            this->owner->log(severity_level_t::trace,
                             "async_amqp::detail::in_channel_t_::on_received_: " + this->name + ", " + body);
            if (message_handler) {
                std::vector<char> copy(body.begin(), body.end());
                message_handler(*this, copy);
            }
        } catch (...) {
            this->owner->log_failure("async_amqp::detail::in_channel_t_::on_received_: ", this->name);
        }
    }

    message_handler_t message_handler;
};

template <typename owner_t>
class out_channel_t_ : public channel_t_<owner_t> {
public:
    using base_t = channel_t_<owner_t>;

    // Bodies travel to the I/O thread with a signed 32-bit size.
    static constexpr size_t max_body_size = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    // The largest confirmation line buffer that a thread keeps for the next.
    static constexpr size_t max_kept_line = 1024u * 1024u;

    out_channel_t_(owner_t* owner, const std::string& exchange, const std::string& queue,
                   const std::string& routing_key, ready_handler_t handler)
        : base_t(owner, exchange, queue, routing_key), ready_handler(std::move(handler))
    {
    }

    ~out_channel_t_()
    {
        // Dropped without closing, before the channel it wraps.
        reliable.reset();
    }

    // Any thread: copies the bytes and queues the publication on the I/O
    // context. Bodies larger than max_body_size are refused with a
    // std::length_error (nested like every other failure).
    bool publish(const char* data, size_t size)
    {
        try {
            if (size > max_body_size)
                throw std::length_error("message body of " + std::to_string(size) + " bytes exceeds the limit of "
                                        + std::to_string(max_body_size) + " bytes");
            // Pending from here on; released on the way out if posting fails.
            pending_publication_t_ pending(this->owner->pending_, size);
            std::string copy(data, size);
            boost::asio::post(this->owner->io,
                              [alive = std::weak_ptr<bool>(this->owner->alive_), this, copy = std::move(copy),
                               pending = std::move(pending)]() mutable {
                                  if (alive.expired())
                                      return;
                                  on_publish_(copy.data(), static_cast<int>(copy.size()), std::move(pending), &copy);
                              });
            return true;
        } catch (...) {
            std::throw_with_nested(std::runtime_error("async_amqp::detail::out_channel_t_::publish: " + this->name));
        }
    }

    void open(AMQP::Connection& connection)
    {
        try {
            // The wrapper refers to the AMQP channel: drop a leftover one
            // before that channel is replaced.
            reliable.reset();
            base_t::open(connection);
            this->channel->onReady([this] { on_channel_ready_(); });
            reliable.emplace(*this->channel);
            reliable->onError([this](const char* message) { this->on_channel_error_(message); });
        } catch (...) {
            std::throw_with_nested(std::runtime_error("async_amqp::detail::out_channel_t_::open: " + this->name));
        }
    }

    void close_connection_()
    {
        try {
            if (reliable) {
                (void) reliable->close();
                reliable.reset();
            }
            base_t::close();
        } catch (...) {
            std::throw_with_nested(
                std::runtime_error("async_amqp::detail::out_channel_t_::close_connection_: " + this->name));
        }
    }

    void on_channel_ready_()
    {
        try {
            if (ready_handler)
                ready_handler(*this);
        } catch (...) {
            this->owner->log_failure("async_amqp::detail::out_channel_t_::on_channel_ready_: ", this->name);
        }
    }

    // `pending` counts the publication until it is settled: a dropped one
    // settles as this step returns, a published one when its deferred (and
    // with it the outcome callbacks) is destroyed. `posted`, when given, is
    // the copy that `data` points into, which no one needs after this step:
    // the outcome callbacks take it over instead of a copy of their own (a
    // second copy of every body, and of its memory, costs as much as the
    // rest of the publication for large bodies).
    void on_publish_(const char* data, int size, pending_publication_t_ pending = {},
                     std::string* posted = nullptr)
    {
        try {
            if (!this->channel || !reliable || !this->channel->usable())
                throw std::runtime_error("Channel is closed");
            // One shared copy of the body for the three outcome callbacks,
            // which also hold the publication pending.
            const auto held = std::make_shared<const held_publication_>(
                posted != nullptr ? std::move(*posted) : std::string(data, static_cast<size_t>(size)),
                std::move(pending));
            // The bytes now live in the held copy.
            data = held->body.data();
            AMQP::Envelope envelope(data, static_cast<uint64_t>(size));
            envelope.setContentType("application/octet-stream");
            envelope.setContentEncoding("8bit");
            AMQP::DeferredPublish& deferred = reliable->publish(this->exchange, this->routing_key, envelope, 0);
            deferred.onAck([this, held] { on_publish_ack_(held->body); });
            deferred.onLost([this, held] { on_publish_lost_(held->body); });
            // May run at once and close the connection, which destroys the
            // deferred: nothing touches it after this.
            deferred.onError([this, held](const char* error) { on_publish_error_(held->body, error); });
        } catch (...) {
            this->owner->log_failure("async_amqp::detail::out_channel_t_::on_publish_: ", this->name);
        }
    }

    void on_publish_ack_(const std::string& body)
    {
        try {
            if (ack_handler)
                ack_handler(*this, body);
            // The line is put together in a buffer that this thread keeps
            // from one confirmation to the next (a line the size of the body
            // for every confirmed message would otherwise be a fresh
            // allocation each time).
            thread_local std::string line;
            line.clear();
            line.append("async_amqp::detail::out_channel_t_::on_publish_ack_: ").append(this->name).append(", ");
            line.append(body);
            this->owner->log(severity_level_t::trace, line);
            if (line.capacity() > max_kept_line)
                std::string().swap(line);
        } catch (...) {
            this->owner->log_failure("async_amqp::detail::out_channel_t_::on_publish_ack_: ", this->name);
        }
    }

    void on_publish_lost_(const std::string& body)
    {
        try {
            if (lost_handler)
                lost_handler(*this, body);
            this->owner->log(severity_level_t::error,
                             "async_amqp::detail::out_channel_t_::on_publish_lost_: " + this->name + ", " + body);
        } catch (...) {
            this->owner->log_failure("async_amqp::detail::out_channel_t_::on_publish_lost_: ", this->name);
        }
    }

    void on_publish_error_(const std::string& body, const char* error)
    {
        try {
            const char* text = error ? error : "";
            if (error_handler)
                error_handler(*this, body, text);
            this->owner->log(severity_level_t::error, "async_amqp::detail::out_channel_t_::on_publish_error_: "
                                                          + std::string(text) + ", " + this->name + ", " + body);
            this->owner->close_connection_();
        } catch (...) {
            this->owner->log_failure("async_amqp::detail::out_channel_t_::on_publish_error_: ", this->name);
        }
    }

private:
    struct held_publication_ {
        held_publication_(std::string body, pending_publication_t_ pending)
            : body(std::move(body)), pending(std::move(pending))
        {
        }
        std::string body;
        pending_publication_t_ pending;
    };

public:
    ready_handler_t ready_handler;
    // Set by the program before the channel set is opened (they are called on
    // the I/O thread); empty by default.
    publish_handler_t ack_handler;
    publish_handler_t lost_handler;
    publish_error_handler_t error_handler;
    std::optional<AMQP::Reliable<AMQP::Tagger>> reliable;
};

}  // namespace detail
}  // namespace async_amqp
