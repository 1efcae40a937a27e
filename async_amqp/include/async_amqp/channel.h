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
            std::vector<char> copy(data, data + size);
            boost::asio::post(this->owner->io,
                              [alive = std::weak_ptr<bool>(this->owner->alive_), this, copy = std::move(copy)] {
                                  if (alive.expired())
                                      return;
                                  on_publish_(copy.data(), static_cast<int>(copy.size()));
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

    void on_publish_(const char* data, int size)
    {
        try {
            if (!this->channel || !reliable || !this->channel->usable())
                throw std::runtime_error("Channel is closed");
            // One shared copy of the body for the three outcome callbacks.
            const auto body = std::make_shared<const std::string>(data, static_cast<size_t>(size));
            AMQP::Envelope envelope(data, static_cast<uint64_t>(size));
            envelope.setContentType("application/octet-stream");
            envelope.setContentEncoding("8bit");
            AMQP::DeferredPublish& deferred = reliable->publish(this->exchange, this->routing_key, envelope, 0);
            deferred.onAck([this, body] { on_publish_ack_(*body); });
            deferred.onLost([this, body] { on_publish_lost_(*body); });
            // May run at once and close the connection, which destroys the
            // deferred: nothing touches it after this.
            deferred.onError([this, body](const char* error) { on_publish_error_(*body, error); });
        } catch (...) {
            this->owner->log_failure("async_amqp::detail::out_channel_t_::on_publish_: ", this->name);
        }
    }

    void on_publish_ack_(const std::string& body)
    {
        try {
            if (ack_handler)
                ack_handler(*this, body);
            this->owner->log(severity_level_t::trace,
                             "async_amqp::detail::out_channel_t_::on_publish_ack_: " + this->name + ", " + body);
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
