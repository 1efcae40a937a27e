// Internal classes of the AMQP protocol layer.
#pragma once

#include "amqpcpp.h"

#include <amqp.h>
#include <amqp_framing.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace AMQP {

namespace frame {
constexpr uint8_t method = 1;
constexpr uint8_t header = 2;
constexpr uint8_t body = 3;
constexpr uint8_t heartbeat = 8;
constexpr uint8_t end = 0xCE;
// type (1), channel (2), payload size (4)
constexpr uint32_t headerSize = 7;
// header and end octet
constexpr uint32_t overhead = 8;
// The smallest frame_max a peer may announce, and our value before tuning.
constexpr uint32_t minimumMax = 4096;
// The frame_max this client proposes.
constexpr uint32_t proposedMax = 131072;
}  // namespace frame

// Largest message body accepted from the broker.
constexpr uint64_t maxBodySize = uint64_t(1) << 30;
// Room reserved at once for a body that is kept: the announced size up to
// this, so that most bodies are assembled without reallocation, while an
// announcement alone cannot make us allocate much.
constexpr uint64_t reservedBodySize = uint64_t(16) << 20;

// Reply codes used when this side closes a connection for a protocol fault.
namespace reply {
constexpr uint16_t success = 200;
constexpr uint16_t frameError = 501;
constexpr uint16_t syntaxError = 502;
constexpr uint16_t commandInvalid = 503;
constexpr uint16_t channelError = 504;
constexpr uint16_t unexpectedFrame = 505;
constexpr uint16_t notImplemented = 540;
}  // namespace reply

// A fault in the bytes from the broker; it ends the connection.
struct ProtocolError {
    uint16_t code;
    std::string text;
};
using MaybeError = std::optional<ProtocolError>;

// Big-endian helpers.
uint16_t readU16(const unsigned char* p);
uint32_t readU32(const unsigned char* p);
uint64_t readU64(const unsigned char* p);
void appendU16(std::string& out, uint16_t value);
void appendU32(std::string& out, uint32_t value);
void appendU64(std::string& out, uint64_t value);

std::string toString(amqp_bytes_t bytes);
amqp_bytes_t toBytes(const std::string& text);

// A field table in rabbitmq-c's form, with the storage it points into.
class EncodedTable {
public:
    EncodedTable() = default;
    explicit EncodedTable(const Table& table) { add(table); }
    EncodedTable(const EncodedTable&) = delete;
    EncodedTable& operator=(const EncodedTable&) = delete;

    void add(const Table& table);
    // Adds a nested table of boolean fields.
    void addFlags(const std::string& name, const std::vector<std::pair<std::string, bool>>& flags);
    amqp_table_t table();

private:
    std::deque<std::string> _strings;
    std::vector<amqp_table_entry_t> _entries;
    std::deque<std::vector<amqp_table_entry_t>> _nested;
};

// Reads the string, integer and boolean fields of a decoded table.
Table fromTable(const amqp_table_t& table);

class ChannelImpl;

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
public:
    enum class State { awaitingStart, awaitingTune, awaitingOpenOk, ready, closing, closed, failed, detached };

    ConnectionImpl(Connection* parent, ConnectionHandler* handler, Login login, std::string vhost);
    ~ConnectionImpl();
    ConnectionImpl(const ConnectionImpl&) = delete;
    ConnectionImpl& operator=(const ConnectionImpl&) = delete;

    void start();
    uint64_t parse(const char* data, size_t size);
    uint32_t expected() const { return _expected; }
    uint32_t maxFrame() const { return _frameMax; }
    bool heartbeat();
    bool close();
    // The Connection object is gone: no handler call from now on.
    void detach();

    State state() const { return _state; }
    bool ready() const { return _state == State::ready; }
    bool usable() const { return _state <= State::ready; }
    bool closed() const { return _state >= State::closed; }
    uint16_t channelCount() const { return static_cast<uint16_t>(_channels.size()); }

    // Channel side.
    // Registers a channel; returns its id, or 0 when none is free or the
    // connection is not usable.
    uint16_t attach(const std::shared_ptr<ChannelImpl>& channel);
    void release(uint16_t id);
    // Channel frames can be handed over (queued until the connection is open).
    bool channelsCanSend() const { return usable(); }
    bool sendMethod(uint16_t channel, amqp_method_number_t method, void* decoded);
    bool sendContent(uint16_t channel, amqp_basic_publish_t& publish, amqp_basic_properties_t& properties,
                     const char* body, uint64_t size);

private:
    bool encodeMethod(std::string& out, uint16_t channel, amqp_method_number_t method, void* decoded);
    // Appends the publish method, content header and body frames to out.
    bool buildContent(std::string& out, uint16_t channel, amqp_basic_publish_t& publish,
                      amqp_basic_properties_t& properties, const char* body, uint64_t size);
    void emit(const std::string& bytes);
    bool sendChannelBytes(const std::string& bytes);
    void processFrame(uint8_t type, uint16_t channel, const unsigned char* payload, uint32_t size);
    MaybeError connectionMethod(amqp_method_number_t method, void* decoded);
    MaybeError onStart(amqp_connection_start_t& start);
    MaybeError onTune(amqp_connection_tune_t& tune);
    void onOpenOk();
    void onBrokerClose(amqp_connection_close_t& close);
    void onCloseOk();
    // A protocol fault: tells the broker, fails the channels, reports.
    void fail(const ProtocolError& error);
    // Fails every channel with text; returns false when the connection was
    // detached meanwhile.
    void failChannels(const std::string& text);
    void reportError(const std::string& text);
    void reportClosed();

    Connection* _parent;
    ConnectionHandler* _handler;
    Login _login;
    std::string _vhost;
    State _state = State::awaitingStart;
    uint32_t _expected = frame::headerSize;
    uint32_t _frameMax = frame::minimumMax;
    uint32_t _inboundMax = frame::proposedMax;
    uint16_t _channelMax = 0;
    uint16_t _heartbeat = 0;
    uint16_t _nextChannel = 1;
    std::map<uint16_t, std::shared_ptr<ChannelImpl>> _channels;
    std::string _queued;  // channel frames handed over before the connection opened
    amqp_pool_t _pool;
    std::vector<char> _scratch;
    // The frames of the last published message; reused by sendContent.
    static constexpr size_t keptContentCapacity = 1024 * 1024;
    std::string _content;
};

class ChannelImpl : public std::enable_shared_from_this<ChannelImpl> {
public:
    enum class State { opening, ready, closing, closed };

    ChannelImpl() = default;
    ChannelImpl(const ChannelImpl&) = delete;
    ChannelImpl& operator=(const ChannelImpl&) = delete;

    void open(const std::shared_ptr<ConnectionImpl>& connection);
    // The Channel object is gone.
    void abandon();

    void onReady(SuccessCallback callback);
    void onError(ErrorCallback callback);

    bool usable() const;
    bool ready() const { return _state == State::ready && usable(); }
    bool closing() const { return _state == State::closing; }
    bool closed() const { return _state == State::closed; }
    uint16_t id() const { return _id; }

    Deferred& close();
    Deferred& setQos(uint16_t prefetchCount, bool global);
    DeferredConsumer& consume(const std::string& queue, const std::string& tag, int flags, const Table& arguments);
    Deferred& cancel(const std::string& consumerTag);
    bool ack(uint64_t deliveryTag, int flags);
    bool reject(uint64_t deliveryTag, int flags);
    Deferred& confirmSelect();
    bool publish(const std::string& exchange, const std::string& routingKey, const Envelope& envelope, int flags);

    // Publisher confirms arrive here (the Tagger installs it).
    using ConfirmHook = std::function<void(bool ack, uint64_t deliveryTag, bool multiple)>;
    void onConfirm(ConfirmHook hook) { _confirmHook = std::move(hook); }
    std::shared_ptr<Deferred> closeDeferred();

    // Connection side.
    MaybeError onMethod(amqp_method_number_t method, void* decoded);
    MaybeError onHeader(const unsigned char* payload, uint32_t size, amqp_pool_t* pool);
    MaybeError onBody(const unsigned char* payload, uint32_t size);
    // The connection failed or closed; text tells why.
    void connectionGone(const std::string& text);

private:
    struct Pending {
        amqp_method_number_t answer;
        std::shared_ptr<Deferred> deferred;
    };
    // A delivery being put together from its frames.
    struct Incoming {
        bool deliver = false;  // false: a returned message, assembled and dropped
        bool headerSeen = false;
        std::string consumerTag;
        uint64_t deliveryTag = 0;
        bool redelivered = false;
        std::string exchange;
        std::string routingKey;
        MetaData metaData;
        uint64_t bodySize = 0;
        // Body bytes received so far; kept in `body` unless `skip`.
        uint64_t received = 0;
        // The body is counted but not kept: nobody takes it (a returned
        // message, a consumer that is gone) or it is over its consumer's
        // limit (`oversized`).
        bool skip = false;
        bool oversized = false;
        std::vector<char> body;
    };

    std::shared_ptr<ConnectionImpl> connection() const;
    bool send(amqp_method_number_t method, void* decoded);
    Deferred& failedDeferred(const char* text);
    DeferredConsumer& failedConsumer(const char* text);
    Deferred& request(amqp_method_number_t method, void* decoded, amqp_method_number_t answer);
    MaybeError answer(amqp_method_number_t method, void* decoded);
    MaybeError completeIncoming();
    // The broker closed the channel or the connection went away: pending
    // requests fail, then the error callback.
    void fail(const std::string& text, bool report);
    void finishClose();

    std::weak_ptr<ConnectionImpl> _connection;
    uint16_t _id = 0;
    State _state = State::closed;
    bool _failed = false;       // closed by a failure, not by close()
    bool _abandoned = false;    // the Channel object is gone
    std::string _errorText;
    SuccessCallback _readyCallback;
    ErrorCallback _errorCallback;
    ConfirmHook _confirmHook;
    std::deque<Pending> _pending;
    std::vector<std::shared_ptr<Deferred>> _closeWaiters;
    std::map<std::string, std::shared_ptr<DeferredConsumer>> _consumers;
    std::optional<Incoming> _incoming;
    std::deque<std::shared_ptr<Deferred>> _failedDeferreds;
};

}  // namespace AMQP
