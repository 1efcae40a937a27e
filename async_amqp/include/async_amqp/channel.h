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
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// The message handler of an in-channel: the channel and the body, which the
// handler may change or move from.
using message_handler_t = std::function<void(detail::in_channel_t_<channels_t>& channel, std::vector<char>& body)>;
// Asked on the I/O thread before a message is acknowledged and handed to the
// message handler: false while the program cannot take one more.
using room_check_t = std::function<bool()>;
// A message that an in-channel dropped unread because its announced body is
// larger than the channel's max_body_size: acknowledged, body never kept.
using oversized_handler_t = std::function<void(detail::in_channel_t_<channels_t>& channel, uint64_t body_size)>;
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

// Consumes one queue with acknowledgements and a prefetch of one. A message
// is acknowledged right before it is handed to the message handler, never
// earlier: while the program's room check says no, a delivery that arrives
// stays unacknowledged (so the broker keeps it and, honouring the prefetch,
// sends nothing more), and a timer looks again every recheck_period; once
// there is room, the held deliveries are acknowledged and handed over in
// order. A broker that ignores the prefetch gets its consumer cancelled as
// soon as more than the prefetch is held (deliveries still under way beyond
// max_held are returned with a requeue), and the channel consumes again once
// the held ones are handed over and there is room. Held deliveries belong to
// their AMQP channel: a close or a new connection drops them unacknowledged,
// and the broker delivers them again.
template <typename owner_t>
class in_channel_t_ : public channel_t_<owner_t> {
public:
    using base_t = channel_t_<owner_t>;

    static constexpr uint16_t prefetch = 1;
    // Deliveries kept unacknowledged at most; more only come from a broker
    // that ignores the prefetch.
    static constexpr size_t max_held = prefetch + 1u;
    static constexpr std::chrono::milliseconds recheck_period{20};

    in_channel_t_(owner_t* owner, const std::string& exchange, const std::string& queue, message_handler_t handler)
        : base_t(owner, exchange, queue, std::string()), message_handler(std::move(handler)), timer_(owner->io)
    {
    }

    ~in_channel_t_()
    {
        // Held deliveries go unacknowledged with their channel.
        reset_flow_();
    }

    void open(AMQP::Connection& connection)
    {
        try {
            base_t::open(connection);
            reset_flow_();
            // The prefetch first: the broker applies a per-consumer limit only
            // to consumers started after it, so a consumer started before
            // would get every message of the queue at once.
            this->channel->setQos(prefetch, false);
            consume_();
        } catch (...) {
            std::throw_with_nested(std::runtime_error("async_amqp::detail::in_channel_t_::open: " + this->name));
        }
    }

    // Closes the AMQP channel; what it held unacknowledged goes back to the
    // queue on the broker.
    void close()
    {
        reset_flow_();
        base_t::close();
    }

    void on_received_(AMQP::Message& message, uint64_t delivery_tag, bool /*redelivered*/)
    {
        try {
            if (held_.empty() && has_room_()) {
                hand_over_(delivery_tag, message.takeBody());
                return;
            }
            hold_(held_delivery_{delivery_tag, message.takeBody(), 0, false});
        } catch (...) {
            this->owner->log_failure("async_amqp::detail::in_channel_t_::on_received_: ", this->name);
        }
    }

    // A delivery over max_body_size, its body skipped by the protocol layer.
    void on_oversized_(uint64_t delivery_tag, uint64_t body_size)
    {
        try {
            if (held_.empty()) {
                drop_oversized_(delivery_tag, body_size);
                return;
            }
            hold_(held_delivery_{delivery_tag, {}, body_size, true});
        } catch (...) {
            this->owner->log_failure("async_amqp::detail::in_channel_t_::on_received_: ", this->name);
        }
    }

    message_handler_t message_handler;
    // Set by the program before the channel set is opened; both are called
    // on the I/O thread. Empty: there is always room.
    room_check_t room_check;
    // The largest message body handed over (0: no limit of the channel's
    // own). A larger message is dropped by its announced size, its body
    // skipped as it streams in: acknowledged, then reported to
    // oversized_handler.
    uint64_t max_body_size = 0;
    oversized_handler_t oversized_handler;

private:
    struct held_delivery_ {
        uint64_t tag = 0;
        std::vector<char> body;
        uint64_t oversized_size = 0;
        bool oversized = false;
    };

    enum class consumer_state_ { none, consuming, cancelling, cancelled };

    void consume_()
    {
        consumer_ = consumer_state_::consuming;
        consumer_tag_.clear();
        AMQP::DeferredConsumer& consumer = this->channel->consume(this->queue, std::string(), 0, AMQP::Table());
        consumer.onDelivery([this](AMQP::Message& message, uint64_t delivery_tag, bool redelivered) {
            on_received_(message, delivery_tag, redelivered);
        });
        consumer.onSuccess([this, generation = generation_](const std::string& tag) {
            if (generation == generation_)
                consumer_tag_ = tag;
        });
        if (max_body_size != 0) {
            consumer.maxBodySize(max_body_size);
            consumer.onOversized([this](uint64_t delivery_tag, uint64_t body_size, bool) {
                on_oversized_(delivery_tag, body_size);
            });
        }
    }

    bool has_room_()
    {
        if (!room_check)
            return true;
        try {
            return room_check();
        } catch (...) {
            // A failing check must not stop the queue for good.
            this->owner->log_failure("async_amqp::detail::in_channel_t_::room_check: ", this->name);
            return true;
        }
    }

    // Acknowledges the delivery, then reads it: the trace line, then the
    // handler.
    void hand_over_(uint64_t delivery_tag, std::vector<char> body)
    {
        if (this->channel)
            this->channel->ack(delivery_tag, 0);
        {
            static const std::string prefix = "async_amqp::detail::in_channel_t_::on_received_: ";
            std::string line;
            line.reserve(prefix.size() + this->name.size() + 2 + body.size());
            line.append(prefix).append(this->name).append(", ").append(body.data(), body.size());
            this->owner->log(severity_level_t::trace, line);
        }
        if (message_handler)
            message_handler(*this, body);
    }

    void drop_oversized_(uint64_t delivery_tag, uint64_t body_size)
    {
        if (this->channel)
            this->channel->ack(delivery_tag, 0);
        if (oversized_handler)
            oversized_handler(*this, body_size);
    }

    void hold_(held_delivery_ delivery)
    {
        if (held_.size() >= max_held) {
            // Only a broker that ignores the prefetch sends this far: the
            // delivery goes back to the queue, in its place.
            if (this->channel)
                this->channel->reject(delivery.tag, AMQP::requeue);
        } else {
            held_.push_back(std::move(delivery));
        }
        if (held_.size() > prefetch)
            cancel_consumer_();
        arm_timer_();
    }

    void cancel_consumer_()
    {
        if (consumer_ != consumer_state_::consuming || consumer_tag_.empty() || !this->channel)
            return;
        consumer_ = consumer_state_::cancelling;
        this->channel->cancel(consumer_tag_).onSuccess([this, generation = generation_] {
            if (generation == generation_ && consumer_ == consumer_state_::cancelling)
                consumer_ = consumer_state_::cancelled;
        });
    }

    void arm_timer_()
    {
        if (timer_armed_)
            return;
        timer_armed_ = true;
        timer_.expires_after(recheck_period);
        timer_.async_wait([alive = std::weak_ptr<bool>(this->owner->alive_), this,
                           generation = generation_](const boost::system::error_code& error) {
            if (alive.expired() || generation != generation_)
                return;
            timer_armed_ = false;
            if (!error)
                on_recheck_();
        });
    }

    // The timer: hands over what there is room for, in order.
    void on_recheck_()
    {
        try {
            const uint64_t generation = generation_;
            if (!this->channel || !this->channel->usable()) {
                held_.clear();
                return;
            }
            while (!held_.empty() && generation == generation_) {
                if (!held_.front().oversized && !has_room_())
                    break;
                held_delivery_ delivery = std::move(held_.front());
                held_.pop_front();
                try {
                    if (delivery.oversized)
                        drop_oversized_(delivery.tag, delivery.oversized_size);
                    else
                        hand_over_(delivery.tag, std::move(delivery.body));
                } catch (...) {
                    this->owner->log_failure("async_amqp::detail::in_channel_t_::on_received_: ", this->name);
                }
            }
            // A close from inside a handler began a new generation.
            if (generation != generation_)
                return;
            if (held_.empty() && consumer_ == consumer_state_::cancelled && has_room_())
                consume_();
            if (!held_.empty() || consumer_ == consumer_state_::cancelling || consumer_ == consumer_state_::cancelled)
                arm_timer_();
        } catch (...) {
            this->owner->log_failure("async_amqp::detail::in_channel_t_::on_recheck_: ", this->name);
        }
    }

    // Drops the held deliveries and the consumer's state, and makes a
    // pending timer tick a no-op.
    void reset_flow_() noexcept
    {
        ++generation_;
        held_.clear();
        consumer_ = consumer_state_::none;
        consumer_tag_.clear();
        timer_armed_ = false;
        try {
            timer_.cancel();
        } catch (...) {
        }
    }

    std::deque<held_delivery_> held_;
    consumer_state_ consumer_ = consumer_state_::none;
    std::string consumer_tag_;
    boost::asio::steady_timer timer_;
    bool timer_armed_ = false;
    // Counts opens and closes of the AMQP channel; callbacks carry the value
    // of their time.
    uint64_t generation_ = 0;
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
