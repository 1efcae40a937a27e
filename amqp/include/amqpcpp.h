// AMQP 0-9-1 protocol layer.
//
// The connection object does no I/O of its own: the owner hands it every byte
// received from the broker through parse() and writes every byte that the
// connection hands over through ConnectionHandler::onData(). Everything runs on
// the thread that calls into the connection; nothing here is thread-safe.
//
// Method frames, content properties and field tables are encoded and decoded
// with rabbitmq-c's codec; framing, the state machines, consumers and
// publisher confirms live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace AMQP {

// Flags of consume(), publish(), ack() and friends.
constexpr int durable = 0x1;
constexpr int autodelete = 0x2;
constexpr int active = 0x4;
constexpr int passive = 0x8;
constexpr int ifunused = 0x10;
constexpr int ifempty = 0x20;
constexpr int global = 0x40;
constexpr int nolocal = 0x80;
constexpr int noack = 0x100;
constexpr int exclusive = 0x200;
constexpr int nowait = 0x400;
constexpr int mandatory = 0x800;
constexpr int immediate = 0x1000;
constexpr int redelivered = 0x2000;
constexpr int multiple = 0x4000;
constexpr int requeue = 0x8000;
constexpr int internal = 0x10000;

class Connection;
class Channel;

// User name and password for the PLAIN mechanism.
class Login {
public:
    Login() : _user("guest"), _password("guest") {}
    Login(std::string user, std::string password)
        : _user(std::move(user)), _password(std::move(password)) {}

    const std::string& user() const { return _user; }
    const std::string& password() const { return _password; }

private:
    std::string _user;
    std::string _password;
};

// A broker address: amqp://user:password@host:port/vhost (or amqps://).
// The constructor throws std::runtime_error for a text it cannot read.
class Address {
public:
    explicit Address(const std::string& url);
    explicit Address(const char* url) : Address(std::string(url)) {}

    bool secure() const { return _secure; }
    const Login& login() const { return _login; }
    const std::string& hostname() const { return _hostname; }
    uint16_t port() const { return _port; }
    const std::string& vhost() const { return _vhost; }

private:
    bool _secure = false;
    Login _login;
    std::string _hostname;
    uint16_t _port = 5672;
    std::string _vhost = "/";
};

// A field table with string, integer and boolean values.
class Table {
public:
    Table() = default;

    Table& set(const std::string& name, const std::string& value);
    Table& set(const std::string& name, const char* value) { return set(name, std::string(value)); }
    Table& set(const std::string& name, int64_t value);
    Table& set(const std::string& name, bool value);

    bool contains(const std::string& name) const;
    size_t size() const { return _fields.size(); }

    struct Value {
        enum class Kind { string, integer, boolean } kind = Kind::string;
        std::string text;
        int64_t integer = 0;
        bool boolean = false;
    };
    const std::map<std::string, Value>& fields() const { return _fields; }

private:
    std::map<std::string, Value> _fields;
};

// Received bytes handed to Connection::parse(). Does not own the bytes.
class ByteBuffer {
public:
    ByteBuffer(const char* data, size_t size) : _data(data), _size(size) {}

    const char* data() const { return _data; }
    size_t size() const { return _size; }

private:
    const char* _data;
    size_t _size;
};

// Basic content properties. Only the ones that are set travel on the wire.
class MetaData {
public:
    bool hasContentType() const { return _hasContentType; }
    const std::string& contentType() const { return _contentType; }
    void setContentType(const std::string& value) { _contentType = value; _hasContentType = true; }

    bool hasContentEncoding() const { return _hasContentEncoding; }
    const std::string& contentEncoding() const { return _contentEncoding; }
    void setContentEncoding(const std::string& value) { _contentEncoding = value; _hasContentEncoding = true; }

    bool hasDeliveryMode() const { return _hasDeliveryMode; }
    uint8_t deliveryMode() const { return _deliveryMode; }
    void setDeliveryMode(uint8_t value) { _deliveryMode = value; _hasDeliveryMode = true; }

private:
    bool _hasContentType = false;
    bool _hasContentEncoding = false;
    bool _hasDeliveryMode = false;
    uint8_t _deliveryMode = 0;
    std::string _contentType;
    std::string _contentEncoding;
};

// A message to publish: properties and a body that the envelope does not own.
class Envelope : public MetaData {
public:
    Envelope(const char* body, uint64_t size) : _body(body), _bodySize(size) {}
    explicit Envelope(std::string_view body) : _body(body.data()), _bodySize(body.size()) {}

    const char* body() const { return _body; }
    uint64_t bodySize() const { return _bodySize; }

protected:
    const char* _body;
    uint64_t _bodySize;
};

// A received message. Owns its body; valid for the duration of the callback.
class Message : public Envelope {
public:
    Message(std::string exchange, std::string routingKey)
        : Envelope(nullptr, 0), _exchange(std::move(exchange)), _routingKey(std::move(routingKey)) {}
    // Copies and moves keep the body pointer on their own storage.
    Message(const Message& other) : Envelope(other), _exchange(other._exchange), _routingKey(other._routingKey),
        _storage(other._storage) { _body = _storage.data(); }
    Message(Message&& other) noexcept : Envelope(other), _exchange(std::move(other._exchange)),
        _routingKey(std::move(other._routingKey)), _storage(std::move(other._storage))
    {
        _body = _storage.data();
        other._body = nullptr;
        other._bodySize = 0;
    }
    Message& operator=(const Message& other);
    Message& operator=(Message&& other) noexcept;

    const std::string& exchange() const { return _exchange; }
    const std::string& routingKey() const { return _routingKey; }

    // Hands the body over without a copy; the message is left with an empty
    // body.
    std::vector<char> takeBody();

    // Used by the protocol layer while the message is assembled.
    MetaData& metaData() { return *this; }
    void setBody(std::vector<char> body);

private:
    std::string _exchange;
    std::string _routingKey;
    std::vector<char> _storage;
};

using SuccessCallback = std::function<void()>;
using ErrorCallback = std::function<void(const char* message)>;
using FinalizeCallback = std::function<void()>;
using MessageCallback = std::function<void(const Message& message, uint64_t deliveryTag, bool redelivered)>;
// As MessageCallback, but the receiver may take the body over (takeBody()).
using DeliveryCallback = std::function<void(Message& message, uint64_t deliveryTag, bool redelivered)>;
// A delivery whose announced body is larger than its consumer's limit: its
// body was skipped, not kept; the delivery still has to be settled (ack or
// reject) by the receiver.
using OversizedCallback = std::function<void(uint64_t deliveryTag, uint64_t bodySize, bool redelivered)>;
using ConsumeCallback = std::function<void(const std::string& consumerTag)>;
using AckCallback = std::function<void()>;
using NackCallback = std::function<void()>;
using LostCallback = std::function<void()>;

// The outcome of an asynchronous operation. Callbacks set after the outcome
// is known are called at once.
class Deferred {
public:
    Deferred() = default;
    explicit Deferred(bool failed) : _failed(failed) {}
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
    virtual ~Deferred() = default;

    Deferred& onSuccess(SuccessCallback callback);
    Deferred& onError(ErrorCallback callback);
    Deferred& onFinalize(FinalizeCallback callback);

    // Called by the protocol layer.
    virtual void reportSuccess();
    void reportError(const char* message);

protected:
    bool _failed = false;
    bool _done = false;
    std::string _errorText;
    SuccessCallback _successCallback;
    ErrorCallback _errorCallback;
    FinalizeCallback _finalizeCallback;
};

class DeferredConsumer : public Deferred {
public:
    using Deferred::Deferred;

    DeferredConsumer& onSuccess(ConsumeCallback callback);
    DeferredConsumer& onReceived(MessageCallback callback);
    DeferredConsumer& onMessage(MessageCallback callback) { return onReceived(std::move(callback)); }
    // Replaces onReceived's callback: the message comes without const, so
    // its body can be taken over instead of copied.
    DeferredConsumer& onDelivery(DeliveryCallback callback);
    // The largest body this consumer takes (0: only the protocol layer's own
    // bound). The body of a larger delivery is skipped as it streams in,
    // never buffered, and the delivery goes to onOversized instead.
    DeferredConsumer& maxBodySize(uint64_t size);
    DeferredConsumer& onOversized(OversizedCallback callback);
    uint64_t bodyLimit() const { return _bodyLimit; }

    // Called by the protocol layer.
    void reportConsumerTag(const std::string& tag);
    void reportMessage(Message& message, uint64_t deliveryTag, bool redelivered);
    void reportOversized(uint64_t deliveryTag, uint64_t bodySize, bool redelivered);

private:
    ConsumeCallback _consumeCallback;
    MessageCallback _messageCallback;
    DeliveryCallback _deliveryCallback;
    OversizedCallback _oversizedCallback;
    uint64_t _bodyLimit = 0;
    std::string _consumerTag;
};

// The outcome of one publication in confirm mode.
class DeferredPublish : public Deferred {
public:
    using Deferred::Deferred;

    DeferredPublish& onAck(AckCallback callback);
    DeferredPublish& onNack(NackCallback callback);
    DeferredPublish& onLost(LostCallback callback);
    // When the publication is already known to have failed, the callback runs
    // at once with "Frame could not be sent".
    DeferredPublish& onError(ErrorCallback callback);

    // Called by the confirm wrapper.
    void reportAck();
    void reportNack();
    void reportLost();
    void reportFailure(const char* message);

private:
    void finalizeOnce();

    AckCallback _ackCallback;
    NackCallback _nackCallback;
    LostCallback _lostCallback;
    bool _nacked = false;
    bool _lost = false;
    bool _finalized = false;
};

// Receives the events of a connection. onData() must be overridden: it is
// how the bytes to send leave the connection.
class ConnectionHandler {
public:
    virtual ~ConnectionHandler() = default;

    virtual void onProperties(Connection* connection, const Table& server, Table& client)
    {
        (void) connection; (void) server; (void) client;
    }
    // Answers the heartbeat interval (seconds) to use; 0 turns heartbeats off.
    virtual uint16_t onNegotiate(Connection* connection, uint16_t interval)
    {
        (void) connection; (void) interval;
        return 0;
    }
    virtual void onData(Connection* connection, const char* buffer, size_t size) = 0;
    virtual void onHeartbeat(Connection* connection) { (void) connection; }
    virtual void onError(Connection* connection, const char* message) { (void) connection; (void) message; }
    virtual void onReady(Connection* connection) { (void) connection; }
    virtual void onClosed(Connection* connection) { (void) connection; }
};

class ConnectionImpl;
class ChannelImpl;

// One AMQP connection. The protocol header and, after the handshake, every
// frame leave through the handler's onData().
class Connection {
public:
    Connection(ConnectionHandler* handler, const Login& login = Login(), const std::string& vhost = "/");
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Hands received bytes to the connection; returns how many were consumed
    // (whole frames only).
    uint64_t parse(const ByteBuffer& buffer);
    uint64_t parse(const char* data, size_t size) { return parse(ByteBuffer(data, size)); }

    // Bytes needed before parse() can make progress.
    uint32_t expected() const;
    // The negotiated maximum frame size.
    uint32_t maxFrame() const;
    // Sends a heartbeat frame; false when the connection cannot send.
    bool heartbeat();
    // Starts the closing handshake; false when already closing or closed.
    bool close();

    bool ready() const;
    bool usable() const;
    bool closed() const;
    uint16_t channels() const;

private:
    friend class Channel;
    friend class ChannelImpl;
    // Shared so that channels can hold a weak reference and so that the
    // implementation outlives a Connection destroyed inside one of its own
    // callbacks.
    std::shared_ptr<ConnectionImpl> _impl;
};

// One channel on a connection. Destroying a Channel object drops its
// callbacks and consumers; a channel still open on a live connection is then
// closed on the broker too, so that its deliveries stop and its id can be
// reused. The connection may be destroyed before its channels: they then
// simply become unusable.
class Channel {
public:
    explicit Channel(Connection* connection);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    virtual ~Channel();

    // Called when the broker has opened the channel (at once if it already has).
    void onReady(SuccessCallback callback);
    // Called when the channel fails or is closed by the broker (at once if it
    // already has). There is one error callback: a Tagger built on the
    // channel installs its own.
    void onError(ErrorCallback callback);

    // Not closing or closed.
    bool usable() const;
    bool ready() const;
    bool closing() const;
    bool closed() const;
    uint16_t id() const;

    Deferred& close();
    Deferred& setQos(uint16_t prefetchCount, bool global = false);
    DeferredConsumer& consume(const std::string& queue, const std::string& tag, int flags, const Table& arguments);
    DeferredConsumer& consume(const std::string& queue, int flags = 0) { return consume(queue, "", flags, Table()); }
    // Ends a consumer of this channel (basic.cancel); succeeds with the
    // broker's cancel-ok. Deliveries already under way still reach the
    // consumer until then; none after. Unlike a cancel by the broker, this
    // does not fail the channel.
    Deferred& cancel(const std::string& consumerTag);
    bool ack(uint64_t deliveryTag, int flags = 0);
    bool reject(uint64_t deliveryTag, int flags = 0);
    Deferred& confirmSelect();
    // Publishes without confirmation; false when the frames could not be sent.
    bool publish(const std::string& exchange, const std::string& routingKey, const Envelope& envelope, int flags = 0);

    ChannelImpl* implementation() const { return _impl.get(); }

private:
    std::shared_ptr<ChannelImpl> _impl;
};

// Puts a channel in confirm mode and numbers the publications. The broker's
// acks and nacks arrive through onAck()/onNack().
class Tagger {
public:
    explicit Tagger(Channel& channel);
    Tagger(const Tagger&) = delete;
    Tagger& operator=(const Tagger&) = delete;
    virtual ~Tagger();

    // Returns the delivery tag, or 0 when the frames could not be sent.
    uint64_t publish(const std::string& exchange, const std::string& routingKey, const Envelope& envelope, int flags = 0);
    // Closes the channel once every outstanding publication is settled.
    Deferred& close();
    // Reported when the channel fails.
    Tagger& onError(ErrorCallback callback);
    size_t unacknowledged() const;

protected:
    virtual void onAck(uint64_t deliveryTag, bool multiple);
    virtual void onNack(uint64_t deliveryTag, bool multiple);
    virtual void reportError(const char* message);

    Channel& _channel;
    uint64_t _current = 1;
    std::map<uint64_t, size_t> _outstanding;  // delivery tag -> body size
    std::unique_ptr<Deferred> _close;
    ErrorCallback _errorCallback;
    std::shared_ptr<bool> _alive;

private:
    void startClose();
    // The channel's implementation: the tagger never touches the Channel
    // object after construction, which may be destroyed first.
    std::shared_ptr<ChannelImpl> _impl;
    bool _closing = false;
};

// Confirm mode with a DeferredPublish per publication. On a channel failure
// the waiting publications are reported lost, then failed, oldest first; the
// report stops as soon as the wrapper is destroyed.
template <typename BASE = Tagger>
class Reliable : public BASE {
public:
    explicit Reliable(Channel& channel) : BASE(channel) {}
    ~Reliable() override = default;

    DeferredPublish& publish(const std::string& exchange, const std::string& routingKey,
                             const Envelope& envelope, int flags = 0);

protected:
    void onAck(uint64_t deliveryTag, bool multiple) override;
    void onNack(uint64_t deliveryTag, bool multiple) override;
    void reportError(const char* message) override;

private:
    std::map<uint64_t, std::shared_ptr<DeferredPublish>> _handlers;
    // Publications that failed at once; the latest few are kept so that the
    // returned references stay valid while the caller sets its callbacks.
    std::deque<std::shared_ptr<DeferredPublish>> _failed;
};

}  // namespace AMQP

#include "amqpcpp_reliable.h"
