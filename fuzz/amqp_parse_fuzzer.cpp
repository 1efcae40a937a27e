// Feeds arbitrary broker bytes to a connection that has finished its
// handshake and has a consuming channel and a confirm-mode channel open.
#include <amqp.h>
#include <amqp_framing.h>
#include <amqpcpp.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

// Stands in for the network: outgoing bytes are only counted, and the heartbeat interval the peer
// proposes is accepted as it is.
class Handler : public AMQP::ConnectionHandler {
public:
    void onData(AMQP::Connection*, const char*, size_t size) override { sent += size; }
    uint16_t onNegotiate(AMQP::Connection*, uint16_t interval) override { return interval; }
    size_t sent = 0;
};

// AMQP integers are big-endian, high byte first: 0x1234 becomes 0x12, 0x34.
void put16(std::string& out, uint16_t v)
{
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

// High half first, so 4096 becomes 00 00 10 00.
void put32(std::string& out, uint32_t v)
{
    put16(out, uint16_t(v >> 16));
    put16(out, uint16_t(v));
}

// Builds one whole method frame: type 1, channel, payload length, payload, end byte 0xCE. The
// payload is the 32-bit method number followed by the encoded arguments.
std::string methodFrame(uint16_t channel, amqp_method_number_t method, void* decoded)
{
    char buffer[4096];
    amqp_bytes_t encoded{sizeof buffer, buffer};
    const int length = amqp_encode_method(method, decoded, encoded);
    std::string payload;
    put32(payload, method);
    // A negative length is an encoding error and zero means no arguments; either way the payload
    // is just the method number.
    if (length > 0) payload.append(buffer, size_t(length));
    std::string out;
    out.push_back(1);
    put16(out, channel);
    // The length covers the payload alone, not the header or the end byte: 4 for a method without
    // arguments.
    put32(out, uint32_t(payload.size()));
    out += payload;
    out.push_back(char(0xCE));
    return out;
}

// The broker's half of the conversation, built on the first call and reused for later inputs.
const std::string& handshake()
{
    static const std::string bytes = [] {
        std::string out;
        amqp_connection_start_t start{};
        start.version_major = 0;
        start.version_minor = 9;
        start.server_properties = amqp_empty_table;
        start.mechanisms = amqp_cstring_bytes("PLAIN");
        start.locales = amqp_cstring_bytes("en_US");
        // Connection methods travel on channel 0 and keep the protocol's order: start, tune,
        // open-ok, and only then the channels.
        out += methodFrame(0, AMQP_CONNECTION_START_METHOD, &start);
        // The smallest frame size the protocol allows: the connection then sets up
        // a 4 KiB frame buffer per input instead of 128 KiB.
        amqp_connection_tune_t tune{2047, 4096, 60};
        out += methodFrame(0, AMQP_CONNECTION_TUNE_METHOD, &tune);
        amqp_connection_open_ok_t openOk{amqp_empty_bytes};
        out += methodFrame(0, AMQP_CONNECTION_OPEN_OK_METHOD, &openOk);
        // One open-ok for each channel the target creates: 1 is the consumer, 2 the publisher.
        for (uint16_t channel = 1; channel <= 2; ++channel) {
            amqp_channel_open_ok_t channelOk{amqp_empty_bytes};
            out += methodFrame(channel, AMQP_CHANNEL_OPEN_OK_METHOD, &channelOk);
        }
        // The same tag "c" that the target passes to consume.
        amqp_basic_consume_ok_t consumeOk{amqp_cstring_bytes("c")};
        out += methodFrame(1, AMQP_BASIC_CONSUME_OK_METHOD, &consumeOk);
        amqp_confirm_select_ok_t selectOk{};
        out += methodFrame(2, AMQP_CONFIRM_SELECT_OK_METHOD, &selectOk);
        return out;
    }();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Handler handler;
    // Declared after the handler and before the channels, so it is destroyed between them:
    // channels first, handler last.
    auto connection = std::make_unique<AMQP::Connection>(&handler, AMQP::Login("u", "p"), "/");
    AMQP::Channel consumer(connection.get());
    AMQP::Channel publisher(connection.get());
    // Bodies over 64 bytes are skipped and reported by their size; a cancel
    // of our own waits for its cancel-ok.
    consumer.consume("q", "c", 0, AMQP::Table())
        .maxBodySize(64)
        .onReceived([&](const AMQP::Message& message, uint64_t tag, bool) {
            // The size check comes first, so an empty body is never indexed. The input decides by
            // its first body byte whether an ack goes out.
            if (message.bodySize() > 0 && message.body()[0] == 'x') consumer.ack(tag);
        })
        .onOversized([&](uint64_t tag, uint64_t, bool) { consumer.reject(tag, AMQP::requeue); });
    consumer.cancel("c");
    AMQP::Reliable<> reliable(publisher);
    // Leaves publishes awaiting confirmation, so that acks and nacks in the input have something
    // to settle.
    for (int i = 0; i < 4; ++i) reliable.publish("e", "k", AMQP::Envelope("m")).onError([](const char*) {});

    // The input follows the complete handshake, so its bytes are read as traffic on an established
    // connection.
    std::string input = handshake();
    input.append(reinterpret_cast<const char*>(data), size);
    // The asynchronous client's loop, bounded.
    for (int guard = 0; guard < 1000000 && input.size() >= connection->expected(); ++guard) {
        const uint64_t used = connection->parse(input.data(), input.size());
        // Nothing consumed means the same bytes would be offered again, so the loop stops.
        if (used == 0) break;
        // Claiming more bytes than were passed in breaks parse's contract; the trap makes the
        // fuzzer report it.
        if (used > input.size()) __builtin_trap();
        input.erase(0, size_t(used));
    }
    // Both calls run in whatever state the input left the connection, including after a protocol
    // error.
    connection->heartbeat();
    connection->close();
    return 0;
}
