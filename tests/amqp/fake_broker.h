// A scripted broker in memory: frames encoded with rabbitmq-c for the
// connection to parse, and a decoder for what the connection sends.
#pragma once

#include <amqp.h>
#include <amqp_framing.h>

#include <amqpcpp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace amqp_test {

// AMQP numbers are big-endian: 0x1234 is written as 12 34. The wider versions write their high
// half first through the narrower ones, so 131072 becomes 00 02 00 00.
inline void put16(std::string& out, uint16_t v)
{
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}
inline void put32(std::string& out, uint32_t v)
{
    put16(out, uint16_t(v >> 16));
    put16(out, uint16_t(v));
}
inline void put64(std::string& out, uint64_t v)
{
    put32(out, uint32_t(v >> 32));
    put32(out, uint32_t(v));
}
// Each byte goes through uint8_t because char may be signed, and a byte such as 0xCE would
// otherwise spread its sign over the higher bits. The caller makes sure that enough bytes follow
// the position.
inline uint16_t get16(const std::string& s, size_t at) { return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1])); }
inline uint32_t get32(const std::string& s, size_t at) { return (uint32_t(get16(s, at)) << 16) | get16(s, at + 2); }
inline uint64_t get64(const std::string& s, size_t at) { return (uint64_t(get32(s, at)) << 32) | get32(s, at + 4); }

// A view without a copy: the string must live, unchanged, until the frame has been encoded. The
// const_cast is needed because the rabbitmq-c type holds a plain void pointer; encoding only reads
// through it.
inline amqp_bytes_t bytes(const std::string& s)
{
    amqp_bytes_t b;
    b.len = s.size();
    b.bytes = const_cast<char*>(s.data());
    return b;
}

// A raw frame with any type, channel and payload.
inline std::string rawFrame(uint8_t type, uint16_t channel, const std::string& payload, uint8_t end = 0xCE)
{
    std::string out;
    out.push_back(char(type));
    put16(out, channel);
    // The size counts the payload alone, without the 7 header bytes and the end byte. An empty
    // payload therefore gives a frame of 8 bytes, the shortest there is.
    put32(out, uint32_t(payload.size()));
    out += payload;
    out.push_back(char(end));
    return out;
}

// The payload of a method frame: method id and arguments.
inline std::string methodPayload(amqp_method_number_t method, void* decoded)
{
    std::vector<char> buffer(1 << 17);
    amqp_bytes_t encoded{buffer.size(), buffer.data()};
    // The struct behind decoded must be the one that belongs to the method id, since the encoder
    // casts the pointer by that id alone. The result is the number of bytes written, or negative
    // if encoding fails.
    int length = amqp_encode_method(method, decoded, encoded);
    if (length < 0) throw std::runtime_error("cannot encode method");
    std::string out;
    // The encoder writes only the arguments, so the id goes in front. It holds the class in its
    // upper and the method in its lower 16 bits, as in 0x000A000A for connection.start.
    put32(out, method);
    out.append(buffer.data(), size_t(length));
    return out;
}

inline std::string methodFrame(uint16_t channel, amqp_method_number_t method, void* decoded)
{
    return rawFrame(1, channel, methodPayload(method, decoded));
}

// Announces a message body of bodySize bytes. The size is not compared with the body frames that
// follow, so a test can build sequences that do not add up. With 0 no body frame belongs to the
// message.
inline std::string headerFrame(uint16_t channel, uint64_t bodySize, amqp_basic_properties_t* properties = nullptr)
{
    amqp_basic_properties_t none{};
    // No flag set means no property is written; the encoder emits just two zero bytes of flags.
    none._flags = 0;
    if (properties == nullptr) properties = &none;
    std::vector<char> buffer(1 << 16);
    amqp_bytes_t encoded{buffer.size(), buffer.data()};
    int length = amqp_encode_properties(AMQP_BASIC_CLASS, properties, encoded);
    if (length < 0) throw std::runtime_error("cannot encode properties");
    std::string payload;
    // Class, a zero weight and the body size take 2 + 2 + 8 = 12 bytes before the property flags.
    // Decoder::properties skips the same 12.
    put16(payload, AMQP_BASIC_CLASS);
    put16(payload, 0);
    put64(payload, bodySize);
    payload.append(buffer.data(), size_t(length));
    return rawFrame(2, channel, payload);
}

// Makes one frame whatever the size; a body larger than the negotiated frame has to be split by
// the caller.
inline std::string bodyFrame(uint16_t channel, const std::string& data) { return rawFrame(3, channel, data); }
inline std::string heartbeatFrame() { return rawFrame(8, 0, ""); }

// Broker methods used by the tests.
inline std::string startFrame(const char* mechanisms = "PLAIN AMQPLAIN")
{
    amqp_connection_start_t start{};
    start.version_major = 0;
    start.version_minor = 9;
    // The table points to this local array, which is enough because methodFrame encodes everything
    // before the function returns.
    amqp_table_entry_t entries[2];
    entries[0].key = amqp_cstring_bytes("product");
    entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[0].value.value.bytes = amqp_cstring_bytes("FakeBroker");
    entries[1].key = amqp_cstring_bytes("cluster_size");
    // A number next to a string, so the connection has to decode two kinds of table field.
    entries[1].value.kind = AMQP_FIELD_KIND_I32;
    entries[1].value.value.i32 = 3;
    start.server_properties.num_entries = 2;
    start.server_properties.entries = entries;
    // A list separated by spaces, from which the client picks one.
    start.mechanisms = amqp_cstring_bytes(mechanisms);
    start.locales = amqp_cstring_bytes("en_US");
    return methodFrame(0, AMQP_CONNECTION_START_METHOD, &start);
}

inline std::string tuneFrame(uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat)
{
    // Filled by position: channel limit, frame size, heartbeat in seconds. In AMQP a 0 stands for
    // no limit, or for no heartbeat.
    amqp_connection_tune_t tune{channelMax, frameMax, heartbeat};
    return methodFrame(0, AMQP_CONNECTION_TUNE_METHOD, &tune);
}

inline std::string openOkFrame()
{
    amqp_connection_open_ok_t ok{};
    ok.known_hosts = amqp_empty_bytes;
    return methodFrame(0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok);
}

inline std::string connectionCloseFrame(uint16_t code, const std::string& text)
{
    // The class and method ids stay zero, which means that no particular method caused the close.
    // The text is an AMQP short string and can have at most 255 bytes.
    amqp_connection_close_t close{};
    close.reply_code = code;
    close.reply_text = bytes(text);
    return methodFrame(0, AMQP_CONNECTION_CLOSE_METHOD, &close);
}

inline std::string connectionCloseOkFrame()
{
    amqp_connection_close_ok_t ok{};
    return methodFrame(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
}

inline std::string channelOpenOkFrame(uint16_t channel)
{
    amqp_channel_open_ok_t ok{};
    ok.channel_id = amqp_empty_bytes;
    return methodFrame(channel, AMQP_CHANNEL_OPEN_OK_METHOD, &ok);
}

inline std::string channelCloseFrame(uint16_t channel, uint16_t code, const std::string& text)
{
    amqp_channel_close_t close{};
    close.reply_code = code;
    close.reply_text = bytes(text);
    return methodFrame(channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
}

inline std::string channelCloseOkFrame(uint16_t channel)
{
    amqp_channel_close_ok_t ok{};
    return methodFrame(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
}

inline std::string emptyMethodFrame(uint16_t channel, amqp_method_number_t method)
{
    // Zeroed memory in place of the argument struct. It suits methods without arguments, or ones
    // whose arguments may all be zero, and whose struct fits into 64 bytes.
    char dummy[64] = {};
    return methodFrame(channel, method, dummy);
}

inline std::string consumeOkFrame(uint16_t channel, const std::string& tag)
{
    amqp_basic_consume_ok_t ok{};
    ok.consumer_tag = bytes(tag);
    return methodFrame(channel, AMQP_BASIC_CONSUME_OK_METHOD, &ok);
}

inline std::string cancelOkFrame(uint16_t channel, const std::string& tag)
{
    amqp_basic_cancel_ok_t ok{};
    ok.consumer_tag = bytes(tag);
    return methodFrame(channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
}

// A basic.cancel sent by the broker (consumer_cancel_notify).
inline std::string brokerCancelFrame(uint16_t channel, const std::string& tag)
{
    amqp_basic_cancel_t cancel{};
    cancel.consumer_tag = bytes(tag);
    cancel.nowait = 0;
    return methodFrame(channel, AMQP_BASIC_CANCEL_METHOD, &cancel);
}

// Only the first part of a message: a header frame and, unless the body is empty, body frames must
// follow on the same channel. For "hello" that is this frame, then headerFrame(channel, 5), then
// bodyFrame(channel, "hello").
inline std::string deliverFrame(uint16_t channel, const std::string& tag, uint64_t deliveryTag, bool redelivered,
                                const std::string& exchange, const std::string& routingKey)
{
    amqp_basic_deliver_t deliver{};
    deliver.consumer_tag = bytes(tag);
    deliver.delivery_tag = deliveryTag;
    deliver.redelivered = redelivered;
    deliver.exchange = bytes(exchange);
    deliver.routing_key = bytes(routingKey);
    return methodFrame(channel, AMQP_BASIC_DELIVER_METHOD, &deliver);
}

// A publisher confirm. With multiple set it covers every outstanding message up to and including
// the tag: after three publishes, tag 3 with multiple confirms 1, 2 and 3.
inline std::string ackFrame(uint16_t channel, uint64_t tag, bool multiple)
{
    amqp_basic_ack_t ack{tag, multiple};
    return methodFrame(channel, AMQP_BASIC_ACK_METHOD, &ack);
}

inline std::string nackFrame(uint16_t channel, uint64_t tag, bool multiple)
{
    // The last field is requeue, which has no meaning when the broker refuses a published message.
    amqp_basic_nack_t nack{tag, multiple, 0};
    return methodFrame(channel, AMQP_BASIC_NACK_METHOD, &nack);
}

// One frame the connection sent.
struct SentFrame {
    uint8_t type = 0;
    uint16_t channel = 0;
    std::string payload;
    // Gives 0 for other frame types and for payloads too short to hold an id. No real method has
    // that value, so comparing it with a method constant needs no check of the type first.
    amqp_method_number_t method() const { return type == 1 && payload.size() >= 4 ? get32(payload, 0) : 0; }
};

// Decodes the arguments of a sent method frame.
class Decoder {
public:
    // Decoded structs are allocated from this pool, so they stay valid only as long as the
    // decoder. Their byte fields point into the payload of the frame, which therefore has to be
    // kept too.
    Decoder() { init_amqp_pool(&_pool, 4096); }
    ~Decoder() { empty_amqp_pool(&_pool); }
    // A copy would share the pool's blocks, and both destructors would free them.
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    template <typename T>
    T* method(const SentFrame& frame)
    {
        // Skips the 4 bytes of the method id, so the frame must have at least that many.
        amqp_bytes_t encoded{frame.payload.size() - 4, const_cast<char*>(frame.payload.data() + 4)};
        void* decoded = nullptr;
        if (amqp_decode_method(frame.method(), &_pool, encoded, &decoded) != AMQP_STATUS_OK) return nullptr;
        // Unchecked: T has to be the struct of the method that frame.method() names.
        return static_cast<T*>(decoded);
    }

    amqp_basic_properties_t* properties(const SentFrame& frame)
    {
        // For header frames only, with at least the 12 bytes of class, weight and body size that
        // come before the properties.
        amqp_bytes_t encoded{frame.payload.size() - 12, const_cast<char*>(frame.payload.data() + 12)};
        void* decoded = nullptr;
        if (amqp_decode_properties(AMQP_BASIC_CLASS, &_pool, encoded, &decoded) != AMQP_STATUS_OK) return nullptr;
        return static_cast<amqp_basic_properties_t*>(decoded);
    }

private:
    amqp_pool_t _pool;
};

// Empty values may carry a null pointer, so they become an empty string without reading it.
inline std::string str(amqp_bytes_t b) { return b.len ? std::string(static_cast<char*>(b.bytes), b.len) : std::string(); }

// Records everything the connection does.
class RecordingHandler : public AMQP::ConnectionHandler {
public:
    void onProperties(AMQP::Connection*, const AMQP::Table& server, AMQP::Table& client) override
    {
        serverProperties = server;
        // An extra entry for the properties the client reports, by which a test can see that
        // changes made here reach the sent frame.
        client.set("test", "yes");
    }
    uint16_t onNegotiate(AMQP::Connection*, uint16_t interval) override
    {
        // Keeps what was proposed and answers with the value the test has set, by default 0 for no
        // heartbeats.
        proposedHeartbeat = interval;
        return heartbeatAnswer;
    }
    void onData(AMQP::Connection*, const char* buffer, size_t size) override { output.append(buffer, size); }
    void onHeartbeat(AMQP::Connection*) override { events.push_back("heartbeat"); }
    void onError(AMQP::Connection* connection, const char* message) override
    {
        // Recorded before the hook runs, because the hook may destroy the connection; the
        // connection is not touched after it.
        events.push_back(std::string("error:") + message);
        if (onErrorHook) onErrorHook(connection);
    }
    void onReady(AMQP::Connection*) override { events.push_back("ready"); }
    void onClosed(AMQP::Connection* connection) override
    {
        events.push_back("closed");
        if (onClosedHook) onClosedHook(connection);
    }

    // Splits the output (after the protocol header, once seen) into frames and
    // clears it.
    std::vector<SentFrame> take()
    {
        std::vector<SentFrame> frames;
        size_t at = 0;
        // The protocol header is 8 bytes long and has no frame layout. It cannot be confused with
        // a frame, since "A" is 65 and the frame types in use are 1, 2, 3 and 8.
        if (output.compare(0, 4, "AMQP") == 0) at = 8;
        while (output.size() - at >= 8) {
            SentFrame frame;
            frame.type = uint8_t(output[at]);
            frame.channel = get16(output, at + 1);
            uint32_t size = get32(output, at + 3);
            // The rest of this frame has not been sent yet; it stays in output for the next call.
            if (output.size() - at < size + 8) break;
            frame.payload = output.substr(at + 7, size);
            if (uint8_t(output[at + 7 + size]) != 0xCE) throw std::runtime_error("bad frame end in output");
            frames.push_back(std::move(frame));
            at += size + 8;
        }
        // Removes only what was split off. With the protocol header, one heartbeat and 5 bytes of
        // a further frame, at is 16 and the 5 bytes remain.
        output.erase(0, at);
        return frames;
    }

    uint16_t heartbeatAnswer = 0;
    uint16_t proposedHeartbeat = 0;
    AMQP::Table serverProperties;
    std::string output;
    std::vector<std::string> events;
    std::function<void(AMQP::Connection*)> onErrorHook;
    std::function<void(AMQP::Connection*)> onClosedHook;
};

// Feeds bytes the way the asynchronous client does: whole frames only, in a
// loop bounded by expected().
inline size_t feed(AMQP::Connection& connection, std::string& input)
{
    size_t total = 0;
    // The limit on rounds ends the loop even if the connection keeps taking bytes without end.
    // Incomplete input stays with the caller, who can append to it and call again.
    for (int guard = 0; guard < 100000 && input.size() >= connection.expected(); ++guard) {
        uint64_t n = connection.parse(input.data(), input.size());
        if (n == 0) break;
        // Checked before the erase, which would silently cut the count down to the size of the
        // input.
        if (n > input.size()) throw std::runtime_error("parse consumed more than it was given");
        input.erase(0, size_t(n));
        total += size_t(n);
    }
    return total;
}

// The same loop over an owner that may destroy the connection in a callback.
inline size_t feed(std::unique_ptr<AMQP::Connection>& connection, std::string& input)
{
    size_t total = 0;
    // The owner is tested before each use, since a callback during parse may have reset it. The
    // bytes used in that last parse still count, and the rest stays in input.
    for (int guard = 0; guard < 100000 && connection && input.size() >= connection->expected(); ++guard) {
        uint64_t n = connection->parse(input.data(), input.size());
        if (n == 0) break;
        if (n > input.size()) throw std::runtime_error("parse consumed more than it was given");
        input.erase(0, size_t(n));
        total += size_t(n);
    }
    return total;
}

}  // namespace amqp_test
