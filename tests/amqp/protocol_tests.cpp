// The protocol layer against a scripted broker in memory.
#include "fake_broker.h"

#include <gtest/gtest.h>

#include <optional>

using namespace amqp_test;

namespace {

// A connection driven through the handshake.
class Session {
public:
    explicit Session(uint32_t frameMax = 131072, uint16_t heartbeat = 0)
    {
        connection = std::make_unique<AMQP::Connection>(&handler, AMQP::Login("user", "secret"), "vhost");
        handler.take();
        broker(startFrame());
        broker(tuneFrame(2047, frameMax, heartbeat));
        broker(openOkFrame());
        handler.take();
        handler.events.clear();
    }

    // Hands the bytes over in chunks of `chunk` bytes (0: all at once), as a
    // socket reader would.
    void broker(const std::string& bytes, size_t chunk = 0)
    {
        if (chunk == 0) chunk = bytes.size();
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            pending += bytes.substr(at, chunk);
            feed(connection, pending);
        }
    }

    // Opens a channel and answers its open.
    std::unique_ptr<AMQP::Channel> openChannel()
    {
        auto channel = std::make_unique<AMQP::Channel>(connection.get());
        uint16_t id = channel->id();
        broker(channelOpenOkFrame(id));
        handler.take();
        return channel;
    }

    RecordingHandler handler;
    std::unique_ptr<AMQP::Connection> connection;
    std::string pending;
    Decoder decoder;
};

std::vector<amqp_method_number_t> methods(const std::vector<SentFrame>& frames)
{
    std::vector<amqp_method_number_t> result;
    for (const auto& frame : frames) result.push_back(frame.method());
    return result;
}

}  // namespace

TEST(AmqpConnection, HandshakeSendsHeaderPlainLoginTuneAndOpen)
{
    RecordingHandler handler;
    handler.heartbeatAnswer = 30;
    AMQP::Connection connection(&handler, AMQP::Login("user", "secret"), "my vhost");
    ASSERT_EQ(handler.output, std::string("AMQP\0\0\x09\x01", 8));
    EXPECT_EQ(connection.expected(), 7u);
    EXPECT_EQ(connection.maxFrame(), 4096u);
    EXPECT_FALSE(connection.ready());
    handler.output.clear();

    std::string input = startFrame();
    feed(connection, input);
    Decoder decoder;
    auto frames = handler.take();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].method(), AMQP_CONNECTION_START_OK_METHOD);
    auto* startOk = decoder.method<amqp_connection_start_ok_t>(frames[0]);
    ASSERT_NE(startOk, nullptr);
    EXPECT_EQ(str(startOk->mechanism), "PLAIN");
    EXPECT_EQ(str(startOk->response), std::string("\0user\0secret", 12));
    EXPECT_EQ(handler.serverProperties.fields().at("product").text, "FakeBroker");
    EXPECT_EQ(handler.serverProperties.fields().at("cluster_size").integer, 3);
    bool sawTestProperty = false;
    for (int i = 0; i < startOk->client_properties.num_entries; ++i)
        if (str(startOk->client_properties.entries[i].key) == "test") sawTestProperty = true;
    EXPECT_TRUE(sawTestProperty);

    input = tuneFrame(0, 1 << 20, 60);
    feed(connection, input);
    EXPECT_EQ(handler.proposedHeartbeat, 60);
    frames = handler.take();
    ASSERT_EQ(methods(frames), (std::vector<amqp_method_number_t>{AMQP_CONNECTION_TUNE_OK_METHOD, AMQP_CONNECTION_OPEN_METHOD}));
    auto* tuneOk = decoder.method<amqp_connection_tune_ok_t>(frames[0]);
    EXPECT_EQ(tuneOk->frame_max, 131072u);  // ours is smaller than the broker's
    EXPECT_EQ(tuneOk->heartbeat, 30);       // the handler's answer
    EXPECT_EQ(connection.maxFrame(), 131072u);
    EXPECT_EQ(str(decoder.method<amqp_connection_open_t>(frames[1])->virtual_host), "my vhost");
    EXPECT_TRUE(handler.events.empty());

    input = openOkFrame();
    feed(connection, input);
    EXPECT_EQ(handler.events, std::vector<std::string>{"ready"});
    EXPECT_TRUE(connection.ready());
    EXPECT_TRUE(connection.usable());
}

TEST(AmqpConnection, TakesTheSmallerFrameMaxAndHonoursIt)
{
    Session session(8192);
    EXPECT_EQ(session.connection->maxFrame(), 8192u);
    auto channel = session.openChannel();
    // A frame above the negotiated maximum is refused, even before it is complete.
    std::string header;
    header.push_back(3);
    put16(header, channel->id());
    put32(header, 8192);
    session.broker(header);
    ASSERT_EQ(session.handler.events.size(), 1u);
    EXPECT_NE(session.handler.events[0].find("exceeds the maximum frame size"), std::string::npos);
}

TEST(AmqpConnection, ExpectedAndParseWorkOnWholeFramesOnly)
{
    RecordingHandler handler;
    AMQP::Connection connection(&handler, AMQP::Login("u", "p"), "/");
    const std::string start = startFrame();
    EXPECT_EQ(connection.parse(start.data(), 3), 0u);
    EXPECT_EQ(connection.expected(), 7u);
    EXPECT_EQ(connection.parse(start.data(), 10), 0u);
    EXPECT_EQ(connection.expected(), start.size());
    EXPECT_EQ(connection.parse(start.data(), start.size() - 1), 0u);
    const std::string two = start.substr(0, start.size()) + heartbeatFrame().substr(0, 4);
    EXPECT_EQ(connection.parse(two.data(), two.size()), start.size());
    EXPECT_EQ(connection.expected(), 7u);
}

TEST(AmqpConnection, HeartbeatsBothWays)
{
    Session session(131072, 60);
    session.broker(heartbeatFrame());
    EXPECT_EQ(session.handler.events, std::vector<std::string>{"heartbeat"});
    EXPECT_TRUE(session.connection->heartbeat());
    EXPECT_EQ(session.handler.output, std::string("\x08\0\0\0\0\0\0\xCE", 8));
}

TEST(AmqpConnection, BrokerCloseAnswersCloseOkAndReportsErrorThenClosed)
{
    Session session;
    auto channel = session.openChannel();
    std::vector<std::string> order;
    channel->onError([&](const char* message) { order.push_back(std::string("channel:") + message); });
    session.handler.onErrorHook = [&](AMQP::Connection*) { order.push_back("connection error"); };
    session.handler.onClosedHook = [&](AMQP::Connection*) { order.push_back("closed"); };
    session.broker(connectionCloseFrame(320, "CONNECTION_FORCED - shutdown"));
    auto frames = session.handler.take();
    ASSERT_EQ(methods(frames), std::vector<amqp_method_number_t>{AMQP_CONNECTION_CLOSE_OK_METHOD});
    EXPECT_EQ(order, (std::vector<std::string>{"channel:CONNECTION_FORCED - shutdown", "connection error", "closed"}));
    EXPECT_EQ(session.handler.events[0], "error:CONNECTION_FORCED - shutdown");
    EXPECT_TRUE(session.connection->closed());
    EXPECT_FALSE(channel->usable());
    EXPECT_FALSE(channel->publish("x", "k", AMQP::Envelope("body")));
    EXPECT_FALSE(session.connection->close());
}

TEST(AmqpConnection, OwnCloseWaitsForCloseOk)
{
    Session session;
    EXPECT_TRUE(session.connection->close());
    auto frames = session.handler.take();
    ASSERT_EQ(methods(frames), std::vector<amqp_method_number_t>{AMQP_CONNECTION_CLOSE_METHOD});
    EXPECT_EQ(session.decoder.method<amqp_connection_close_t>(frames[0])->reply_code, 200);
    EXPECT_FALSE(session.connection->close());
    EXPECT_TRUE(session.handler.events.empty());
    // A delivery in flight is dropped, then the close-ok ends it.
    session.broker(deliverFrame(1, "tag", 1, false, "", "") + connectionCloseOkFrame());
    EXPECT_EQ(session.handler.events, std::vector<std::string>{"closed"});
}

TEST(AmqpConnection, DestroyedInsideOnClosedDuringParse)
{
    Session session;
    auto channel = session.openChannel();
    session.handler.onClosedHook = [&](AMQP::Connection*) { session.connection.reset(); };
    // More bytes follow the close in the same read.
    session.broker(connectionCloseFrame(320, "gone") + heartbeatFrame() + heartbeatFrame());
    EXPECT_EQ(session.connection, nullptr);
    // The channel outlives its connection and fails gracefully.
    EXPECT_FALSE(channel->usable());
    EXPECT_FALSE(channel->ack(1));
    std::string error;
    channel->setQos(1).onError([&](const char* message) { error = message; });
    EXPECT_FALSE(error.empty());
    channel.reset();
}

TEST(AmqpConnection, DestroyedBeforeItsChannels)
{
    auto session = std::make_unique<Session>();
    auto channel = session->openChannel();
    AMQP::Reliable<> reliable(*channel);
    session->connection.reset();
    EXPECT_FALSE(channel->usable());
    EXPECT_FALSE(channel->publish("x", "k", AMQP::Envelope("body")));
    std::string error;
    reliable.publish("x", "k", AMQP::Envelope("body")).onError([&](const char* m) { error = m; });
    EXPECT_EQ(error, "Frame could not be sent");
    channel.reset();
}

TEST(AmqpChannel, OpenConsumeAndAssembleDeliveriesAcrossFrames)
{
    Session session(4096);
    AMQP::Channel channel(session.connection.get());
    bool ready = false;
    channel.onReady([&] { ready = true; });
    auto frames = session.handler.take();
    ASSERT_EQ(methods(frames), std::vector<amqp_method_number_t>{AMQP_CHANNEL_OPEN_METHOD});
    const uint16_t id = frames[0].channel;
    EXPECT_EQ(channel.id(), id);
    session.broker(channelOpenOkFrame(id));
    EXPECT_TRUE(ready);
    EXPECT_TRUE(channel.ready());

    std::string consumerTag;
    struct Received {
        std::string body, exchange, routingKey, contentType;
        bool hasEncoding;
        uint64_t tag;
        bool redelivered;
    };
    std::vector<Received> received;
    channel.consume("queue", "", 0, AMQP::Table().set("x-priority", int64_t(5)))
        .onSuccess([&](const std::string& tag) { consumerTag = tag; })
        .onReceived([&](const AMQP::Message& message, uint64_t tag, bool redelivered) {
            received.push_back({std::string(message.body(), message.bodySize()), message.exchange(), message.routingKey(),
                                message.contentType(), message.hasContentEncoding(), tag, redelivered});
            channel.ack(tag);
        });
    channel.setQos(1);
    frames = session.handler.take();
    ASSERT_EQ(methods(frames), (std::vector<amqp_method_number_t>{AMQP_BASIC_CONSUME_METHOD, AMQP_BASIC_QOS_METHOD}));
    auto* consume = session.decoder.method<amqp_basic_consume_t>(frames[0]);
    EXPECT_EQ(str(consume->queue), "queue");
    EXPECT_FALSE(consume->no_ack);
    EXPECT_EQ(session.decoder.method<amqp_basic_qos_t>(frames[1])->prefetch_count, 1);
    // RabbitMQ answers the qos before the consume that it is still setting up.
    session.broker(emptyMethodFrame(id, AMQP_BASIC_QOS_OK_METHOD) + consumeOkFrame(id, "amq.ctag-1"));
    EXPECT_EQ(consumerTag, "amq.ctag-1");

    // A body over three frames, handed over in odd chunks; then an empty body.
    std::string body(9000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7);
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = amqp_cstring_bytes("application/json");
    std::string wire = deliverFrame(id, "amq.ctag-1", 41, true, "ex", "rk") + headerFrame(id, body.size(), &properties) +
                       bodyFrame(id, body.substr(0, 4000)) + bodyFrame(id, body.substr(4000, 4000)) +
                       bodyFrame(id, body.substr(8000)) + deliverFrame(id, "amq.ctag-1", 42, false, "ex", "rk") +
                       headerFrame(id, 0);
    session.broker(wire, 13);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].body, body);
    EXPECT_EQ(received[0].exchange, "ex");
    EXPECT_EQ(received[0].routingKey, "rk");
    EXPECT_EQ(received[0].contentType, "application/json");
    EXPECT_FALSE(received[0].hasEncoding);
    EXPECT_EQ(received[0].tag, 41u);
    EXPECT_TRUE(received[0].redelivered);
    EXPECT_EQ(received[1].body, "");
    EXPECT_EQ(received[1].tag, 42u);

    frames = session.handler.take();
    ASSERT_EQ(methods(frames), (std::vector<amqp_method_number_t>{AMQP_BASIC_ACK_METHOD, AMQP_BASIC_ACK_METHOD}));
    EXPECT_EQ(session.decoder.method<amqp_basic_ack_t>(frames[0])->delivery_tag, 41u);
    EXPECT_FALSE(session.decoder.method<amqp_basic_ack_t>(frames[0])->multiple);
    EXPECT_TRUE(channel.ack(42, AMQP::multiple));
    EXPECT_TRUE(session.decoder.method<amqp_basic_ack_t>(session.handler.take()[0])->multiple);
    EXPECT_TRUE(session.handler.events.empty());
}

// One delivery of a body, in frames of at most `chunk` bytes.
std::string delivery(uint16_t channel, const std::string& consumerTag, uint64_t deliveryTag, const std::string& body,
                     size_t chunk = 100000)
{
    std::string wire = deliverFrame(channel, consumerTag, deliveryTag, false, "ex", "rk") + headerFrame(channel, body.size());
    for (size_t at = 0; at < body.size(); at += chunk) wire += bodyFrame(channel, body.substr(at, chunk));
    return wire;
}

TEST(AmqpConsumer, OwnCancelEndsTheConsumerWhileABrokerCancelFailsTheChannel)
{
    Session session;
    auto channel = session.openChannel();
    const uint16_t id = channel->id();
    std::vector<std::string> errors;
    channel->onError([&](const char* message) { errors.push_back(message); });
    std::vector<std::string> received;
    const auto consume = [&] {
        channel->consume("queue").onReceived([&](const AMQP::Message& message, uint64_t, bool) {
            received.emplace_back(message.body(), message.bodySize());
        });
    };
    consume();
    session.handler.take();
    session.broker(consumeOkFrame(id, "ctag-1"));

    bool cancelled = false;
    channel->cancel("ctag-1").onSuccess([&] { cancelled = true; });
    auto frames = session.handler.take();
    ASSERT_EQ(methods(frames), std::vector<amqp_method_number_t>{AMQP_BASIC_CANCEL_METHOD});
    auto* cancel = session.decoder.method<amqp_basic_cancel_t>(frames[0]);
    EXPECT_EQ(str(cancel->consumer_tag), "ctag-1");
    EXPECT_FALSE(cancel->nowait);

    // What the broker sent before it saw the cancel still arrives; after the
    // cancel-ok nothing does, and the channel goes on.
    session.broker(delivery(id, "ctag-1", 1, "under way"));
    EXPECT_FALSE(cancelled);
    session.broker(cancelOkFrame(id, "ctag-1"));
    EXPECT_TRUE(cancelled);
    session.broker(delivery(id, "ctag-1", 2, "after the cancel-ok"));
    // A broker's own cancel of a consumer that is already gone changes nothing.
    session.broker(brokerCancelFrame(id, "ctag-1"));
    EXPECT_EQ(received, std::vector<std::string>{"under way"});
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(channel->usable());

    // Consuming again works on the same channel.
    consume();
    session.handler.take();
    session.broker(consumeOkFrame(id, "ctag-2") + delivery(id, "ctag-2", 3, "again"));
    EXPECT_EQ(received.back(), "again");

    // The broker ending the consumer (its queue deleted) fails the channel.
    session.broker(brokerCancelFrame(id, "ctag-2"));
    EXPECT_EQ(errors, std::vector<std::string>{"Consumer ctag-2 was cancelled by the broker"});
    EXPECT_FALSE(channel->usable());
    EXPECT_TRUE(session.connection->ready());
}

TEST(AmqpConsumer, ABodyOverTheConsumersLimitIsSkippedAndReportedByItsAnnouncedSize)
{
    constexpr uint64_t limit = 100000;
    Session session;
    auto channel = session.openChannel();
    const uint16_t id = channel->id();
    std::vector<std::string> events;
    std::vector<std::string> bodies;
    channel->consume("queue")
        .maxBodySize(limit)
        .onDelivery([&](AMQP::Message& message, uint64_t tag, bool) {
            const char* before = message.body();
            std::vector<char> body = message.takeBody();
            // Handed over as it was assembled, not copied.
            EXPECT_EQ(body.data(), before);
            EXPECT_EQ(message.bodySize(), 0u);
            bodies.emplace_back(body.begin(), body.end());
            events.push_back("message " + std::to_string(tag));
        })
        .onOversized([&](uint64_t tag, uint64_t size, bool redelivered) {
            events.push_back("oversized " + std::to_string(tag) + " " + std::to_string(size) +
                             (redelivered ? " again" : ""));
        });
    session.handler.take();
    session.broker(consumeOkFrame(id, "ctag"));

    std::string atLimit(limit, 'a');
    atLimit.back() = 'z';
    const std::string over(3 * limit + 7, 'o');
    session.broker(delivery(id, "ctag", 1, atLimit));
    // The oversized body streams in over many frames and is only counted:
    // it is reported once its last frame has come, and the next delivery
    // follows as usual.
    std::string wire = delivery(id, "ctag", 2, over, 4000);
    const size_t lastFrame = bodyFrame(id, over.substr(over.size() - over.size() % 4000)).size();
    session.broker(wire.substr(0, wire.size() - lastFrame), 777);
    EXPECT_EQ(events, std::vector<std::string>{"message 1"});
    session.broker(wire.substr(wire.size() - lastFrame));
    session.broker(delivery(id, "ctag", 3, "small") + delivery(id, "ctag", 4, ""));
    EXPECT_EQ(events, (std::vector<std::string>{"message 1", "oversized 2 300007", "message 3", "message 4"}));
    EXPECT_EQ(bodies, (std::vector<std::string>{atLimit, "small", ""}));

    // The body of a consumer that is gone is skipped the same way, whatever
    // size it announces.
    session.broker(delivery(id, "gone", 5, over));
    EXPECT_EQ(events.size(), 4u);
    EXPECT_TRUE(session.handler.events.empty());
    EXPECT_TRUE(channel->usable());
    // Nothing was acknowledged on the consumer's behalf.
    EXPECT_TRUE(session.handler.take().empty());
}

TEST(AmqpChannel, PublishSendsOnlyTheSetPropertiesAndSplitsTheBody)
{
    Session session(4096);
    auto channel = session.openChannel();
    std::string body(10000, 'b');
    AMQP::Envelope envelope(body.data(), body.size());
    envelope.setContentType("application/octet-stream");
    envelope.setContentEncoding("8bit");
    ASSERT_TRUE(channel->publish("exchange", "key", envelope));
    auto frames = session.handler.take();
    ASSERT_EQ(frames.size(), 5u);  // method, header, 4088 + 4088 + 1824
    auto* publish = session.decoder.method<amqp_basic_publish_t>(frames[0]);
    EXPECT_EQ(str(publish->exchange), "exchange");
    EXPECT_EQ(str(publish->routing_key), "key");
    EXPECT_FALSE(publish->mandatory);
    ASSERT_EQ(frames[1].type, 2);
    EXPECT_EQ(get64(frames[1].payload, 4), body.size());
    EXPECT_EQ(get16(frames[1].payload, 12), 0x8000 | 0x4000);  // content type and encoding only
    auto* properties = session.decoder.properties(frames[1]);
    EXPECT_EQ(properties->_flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG);
    EXPECT_EQ(str(properties->content_type), "application/octet-stream");
    EXPECT_EQ(str(properties->content_encoding), "8bit");
    std::string sent;
    for (size_t i = 2; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].type, 3);
        EXPECT_LE(frames[i].payload.size(), 4096u - 8);
        sent += frames[i].payload;
    }
    EXPECT_EQ(sent, body);

    // An empty body: no body frame, and no property at all.
    ASSERT_TRUE(channel->publish("exchange", "key", AMQP::Envelope("", 0)));
    frames = session.handler.take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(get16(frames[1].payload, 12), 0);
}

TEST(AmqpChannel, BrokerChannelCloseAnswersAndReportsToPendingAndChannel)
{
    Session session;
    auto channel = session.openChannel();
    const uint16_t id = channel->id();
    std::vector<std::string> order;
    channel->onError([&](const char* message) { order.push_back(std::string("channel:") + message); });
    channel->consume("missing").onError([&](const char* message) { order.push_back(std::string("consume:") + message); });
    session.handler.take();
    session.broker(channelCloseFrame(id, 404, "NOT_FOUND - no queue 'missing'"));
    auto frames = session.handler.take();
    ASSERT_EQ(methods(frames), std::vector<amqp_method_number_t>{AMQP_CHANNEL_CLOSE_OK_METHOD});
    EXPECT_EQ(order, (std::vector<std::string>{"consume:NOT_FOUND - no queue 'missing'",
                                               "channel:NOT_FOUND - no queue 'missing'"}));
    EXPECT_TRUE(channel->closed());
    EXPECT_TRUE(session.connection->ready());
    EXPECT_TRUE(session.handler.events.empty());
    // Operations on the closed channel fail gracefully.
    EXPECT_FALSE(channel->ack(1));
    std::string error;
    channel->close().onError([&](const char* message) { error = message; });
    EXPECT_FALSE(error.empty());
    // The id is free again.
    AMQP::Channel next(session.connection.get());
    EXPECT_EQ(session.connection->channels(), 1);
}

TEST(AmqpChannel, CloseWaitsForCloseOkAndDestroyedChannelIsClosedOnTheBroker)
{
    Session session;
    auto channel = session.openChannel();
    bool closed = false;
    channel->close().onSuccess([&] { closed = true; });
    const uint16_t id = channel->id();
    channel.reset();  // destroyed right after close(), as the client does
    EXPECT_EQ(methods(session.handler.take()), std::vector<amqp_method_number_t>{AMQP_CHANNEL_CLOSE_METHOD});
    session.broker(deliverFrame(id, "t", 1, false, "", "") + headerFrame(id, 1) + bodyFrame(id, "x") +
                   channelCloseOkFrame(id));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(session.handler.events.empty());
    EXPECT_EQ(session.connection->channels(), 0);

    auto other = session.openChannel();
    other.reset();  // open on the broker: closed there too
    EXPECT_EQ(methods(session.handler.take()), std::vector<amqp_method_number_t>{AMQP_CHANNEL_CLOSE_METHOD});
}

// ---- publisher confirms ---------------------------------------------------------

namespace {

struct ConfirmSession : Session {
    ConfirmSession()
    {
        channel = openChannel();
        reliable = std::make_unique<AMQP::Reliable<>>(*channel);
        reliable->onError([this](const char* message) { log.push_back(std::string("tagger:") + message); });
        auto frames = handler.take();
        EXPECT_EQ(methods(frames), std::vector<amqp_method_number_t>{AMQP_CONFIRM_SELECT_METHOD});
        broker(emptyMethodFrame(channel->id(), AMQP_CONFIRM_SELECT_OK_METHOD));
    }

    void publish(int count)
    {
        for (int i = 0; i < count; ++i) {
            const int n = ++published;
            reliable->publish("ex", "rk", AMQP::Envelope("m"))
                .onAck([this, n] { log.push_back("ack " + std::to_string(n)); })
                .onNack([this, n] { log.push_back("nack " + std::to_string(n)); })
                .onLost([this, n] { log.push_back("lost " + std::to_string(n)); })
                .onError([this, n](const char* message) { log.push_back("error " + std::to_string(n) + " " + message); });
        }
        handler.take();
    }

    std::unique_ptr<AMQP::Channel> channel;
    std::unique_ptr<AMQP::Reliable<>> reliable;
    std::vector<std::string> log;
    int published = 0;
};

}  // namespace

TEST(AmqpReliable, AcksAndNacksSingleAndMultiple)
{
    ConfirmSession s;
    s.publish(6);
    EXPECT_EQ(s.reliable->unacknowledged(), 6u);
    const uint16_t id = s.channel->id();
    s.broker(ackFrame(id, 2, false) + ackFrame(id, 3, true) + nackFrame(id, 4, false) + nackFrame(id, 6, true));
    EXPECT_EQ(s.log, (std::vector<std::string>{"ack 2", "ack 1", "ack 3", "nack 4", "lost 4", "nack 5", "lost 5",
                                               "nack 6", "lost 6"}));
    EXPECT_EQ(s.reliable->unacknowledged(), 0u);
}

TEST(AmqpReliable, ChannelFailureReportsLostThenErrorOldestFirst)
{
    ConfirmSession s;
    s.publish(3);
    s.broker(ackFrame(s.channel->id(), 2, false));
    s.broker(channelCloseFrame(s.channel->id(), 406, "PRECONDITION_FAILED - boom"));
    EXPECT_EQ(s.log, (std::vector<std::string>{"ack 2", "lost 1", "error 1 PRECONDITION_FAILED - boom", "lost 3",
                                               "error 3 PRECONDITION_FAILED - boom",
                                               "tagger:PRECONDITION_FAILED - boom"}));
}

TEST(AmqpReliable, ReportStopsWhenTheWrapperIsDestroyedInACallback)
{
    // The first error callback destroys the wrapper, as the client's error
    // handler does by closing the connection.
    ConfirmSession t;
    for (int n = 1; n <= 3; ++n) {
        t.reliable->publish("ex", "rk", AMQP::Envelope("m"))
            .onLost([&t, n] { t.log.push_back("lost " + std::to_string(n)); })
            .onError([&t, n](const char*) {
                t.log.push_back("error " + std::to_string(n));
                t.reliable.reset();
            });
    }
    t.handler.take();
    t.broker(channelCloseFrame(t.channel->id(), 406, "boom"));
    EXPECT_EQ(t.log, (std::vector<std::string>{"lost 1", "error 1"}));
    EXPECT_EQ(t.reliable, nullptr);
    // A connection failure after that touches nothing.
    t.broker(connectionCloseFrame(320, "bye"));
}

TEST(AmqpReliable, NoWaitingMessageGoesToTheTaggerErrorCallback)
{
    ConfirmSession s;
    s.broker(connectionCloseFrame(320, "CONNECTION_FORCED"));
    EXPECT_EQ(s.log, std::vector<std::string>{"tagger:CONNECTION_FORCED"});
}

TEST(AmqpReliable, FrameCouldNotBeSentIsReportedAtOnceAndMayDestroyTheWrapper)
{
    ConfirmSession s;
    s.broker(channelCloseFrame(s.channel->id(), 406, "boom"));
    s.handler.take();
    s.log.clear();
    std::vector<std::string> log;
    AMQP::DeferredPublish& deferred = s.reliable->publish("ex", "rk", AMQP::Envelope("m"));
    deferred.onAck([&] { log.push_back("ack"); }).onLost([&] { log.push_back("lost"); });
    EXPECT_TRUE(log.empty());
    deferred.onError([&](const char* message) {
        log.push_back(message);
        s.reliable.reset();  // the deferred goes with it
    });
    EXPECT_EQ(log, std::vector<std::string>{"Frame could not be sent"});
    EXPECT_EQ(s.reliable, nullptr);
    EXPECT_TRUE(s.handler.take().empty());
}

TEST(AmqpReliable, CloseWaitsForOutstandingConfirms)
{
    ConfirmSession s;
    s.publish(2);
    bool closed = false;
    s.reliable->close().onSuccess([&] { closed = true; });
    EXPECT_TRUE(s.handler.take().empty());
    std::string refused;
    s.reliable->publish("ex", "rk", AMQP::Envelope("late")).onError([&](const char* m) { refused = m; });
    EXPECT_EQ(refused, "Frame could not be sent");  // no new publication while closing
    s.broker(ackFrame(s.channel->id(), 2, true));
    EXPECT_EQ(methods(s.handler.take()), std::vector<amqp_method_number_t>{AMQP_CHANNEL_CLOSE_METHOD});
    s.broker(channelCloseOkFrame(s.channel->id()));
    EXPECT_TRUE(closed);
}

// ---- bytes from the broker are outside input -------------------------------------

namespace {

std::string truncatedMethod(uint16_t channel)
{
    // basic.deliver whose consumer tag claims more bytes than there are.
    std::string payload;
    put32(payload, AMQP_BASIC_DELIVER_METHOD);
    payload.push_back(char(200));
    payload += "abc";
    return rawFrame(1, channel, payload);
}

std::string headerWith(uint16_t channel, uint16_t classId, uint64_t size, uint16_t flags)
{
    std::string payload;
    put16(payload, classId);
    put16(payload, 0);
    put64(payload, size);
    put16(payload, flags);
    return rawFrame(2, channel, payload);
}

struct MalformedCase {
    const char* name;
    std::function<std::string(uint16_t channel)> bytes;
    const char* errorPart;
};

}  // namespace

TEST(AmqpMalformedInput, EachCaseIsOneConnectionErrorAndNoCrash)
{
    const std::vector<MalformedCase> cases = {
        {"bad frame end", [](uint16_t) { return rawFrame(8, 0, "", 0x00); }, "0xCE"},
        {"oversized frame", [](uint16_t c) { return rawFrame(3, c, std::string(200000, 'x')); }, "maximum frame size"},
        {"huge announced size", [](uint16_t) { return std::string("\x03\x00\x01\xFF\xFF\xFF\xFF", 7); }, "maximum frame size"},
        {"unknown frame type", [](uint16_t c) { return rawFrame(9, c, "abc"); }, "Unknown frame type"},
        {"unknown class", [](uint16_t c) { std::string p; put32(p, 0x00FF000A); return rawFrame(1, c, p); }, "Unknown"},
        {"unknown method", [](uint16_t c) { std::string p; put32(p, 0x003C00FF); return rawFrame(1, c, p); }, "Unknown"},
        {"method frame too short", [](uint16_t c) { return rawFrame(1, c, "ab"); }, "too short"},
        {"truncated arguments", [](uint16_t c) { return truncatedMethod(c); }, "Malformed"},
        {"header without method", [](uint16_t c) { return headerFrame(c, 3); }, "without a preceding method"},
        {"body without header", [](uint16_t c) { return bodyFrame(c, "abc"); }, "without a preceding header"},
        {"body bigger than announced",
         [](uint16_t c) { return deliverFrame(c, "t", 1, false, "", "") + headerFrame(c, 2) + bodyFrame(c, "abc"); },
         "larger than announced"},
        {"absurd body size",
         [](uint16_t c) { return deliverFrame(c, "t", 1, false, "", "") + headerFrame(c, uint64_t(1) << 40); },
         "too large"},
        {"header of another class",
         [](uint16_t c) { return deliverFrame(c, "t", 1, false, "", "") + headerWith(c, 50, 1, 0); }, "class"},
        {"property flag continuation",
         [](uint16_t c) { return deliverFrame(c, "t", 1, false, "", "") + headerWith(c, 60, 1, 1); }, "property flags"},
        {"short header", [](uint16_t c) { return deliverFrame(c, "t", 1, false, "", "") + rawFrame(2, c, "abc"); }, "too short"},
        {"method inside content",
         [](uint16_t c) { return deliverFrame(c, "t", 1, false, "", "") + deliverFrame(c, "t", 2, false, "", ""); },
         "content was expected"},
        {"content frame on channel 0", [](uint16_t) { return bodyFrame(0, "x"); }, "channel 0"},
        {"frame for an unknown channel", [](uint16_t) { return channelOpenOkFrame(77); },
         "not open"},
        {"heartbeat on a channel", [](uint16_t c) { return rawFrame(8, c, ""); }, "Heartbeat"},
        {"unexpected method", [](uint16_t c) { return emptyMethodFrame(c, AMQP_BASIC_RECOVER_OK_METHOD); }, "Unexpected"},
        {"answer without request", [](uint16_t c) { return emptyMethodFrame(c, AMQP_BASIC_QOS_OK_METHOD); }, "Unexpected"},
        {"second open-ok", [](uint16_t) { return openOkFrame(); }, "Unexpected"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Session session;
        auto channel = session.openChannel();
        std::vector<std::string> channelErrors;
        channel->onError([&](const char* message) { channelErrors.push_back(message); });
        // The fault, then more valid traffic that must be ignored.
        std::string bytes = testCase.bytes(channel->id()) + heartbeatFrame() + heartbeatFrame();
        session.broker(bytes, 5);
        ASSERT_EQ(session.handler.events.size(), 1u);
        EXPECT_EQ(session.handler.events[0].rfind("error:", 0), 0u);
        EXPECT_NE(session.handler.events[0].find(testCase.errorPart), std::string::npos) << session.handler.events[0];
        EXPECT_EQ(channelErrors.size(), 1u);
        EXPECT_FALSE(session.connection->usable());
        EXPECT_FALSE(channel->usable());
        // Everything left is swallowed: a caller looping on expected() ends.
        std::string more = heartbeatFrame() + "garbage";
        EXPECT_EQ(feed(*session.connection, more), heartbeatFrame().size() + 7);
        EXPECT_EQ(session.handler.events.size(), 1u);
    }
}

TEST(AmqpMalformedInput, HandshakeFaults)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* errorPart;
    };
    const std::vector<Case> cases = {
        {"protocol header back", std::string("AMQP\0\0\x09\x01", 8), "does not support"},
        {"no PLAIN", startFrame("EXTERNAL"), "PLAIN"},
        {"tune before start", tuneFrame(0, 131072, 0), "Unexpected"},
        {"channel frame before open", startFrame() + channelOpenOkFrame(1), "before the connection was open"},
        {"tiny frame max", startFrame() + tuneFrame(0, 512, 0), "below the protocol minimum"},
        {"refused login", startFrame() + connectionCloseFrame(403, "ACCESS_REFUSED - Login was refused"), "ACCESS_REFUSED"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RecordingHandler handler;
        AMQP::Connection connection(&handler, AMQP::Login("u", "p"), "/");
        std::string input = testCase.bytes;
        feed(connection, input);
        ASSERT_GE(handler.events.size(), 1u);
        EXPECT_NE(handler.events[0].find(testCase.errorPart), std::string::npos) << handler.events[0];
        EXPECT_FALSE(connection.ready());
        EXPECT_TRUE(connection.closed());
    }
}

// ---- addresses -----------------------------------------------------------------------

TEST(AmqpAddress, ReadsTheUrlParts)
{
    struct Case {
        const char* url;
        bool secure;
        const char* user;
        const char* password;
        const char* host;
        uint16_t port;
        const char* vhost;
    };
    const std::vector<Case> cases = {
        {"amqp://veltrona:relay@127.0.0.1:5672/veltro", false, "veltrona", "relay", "127.0.0.1", 5672, "veltro"},
        {"amqps://u:p@broker.example", true, "u", "p", "broker.example", 5671, "/"},
        {"amqp://host", false, "guest", "guest", "host", 5672, "/"},
        {"amqp://host/", false, "guest", "guest", "host", 5672, "/"},
        {"amqp://host/%2F", false, "guest", "guest", "host", 5672, "/"},
        {"amqp://us%40er:p%3Ass@host:1234/a%2Fb", false, "us@er", "p:ss", "host", 1234, "a/b"},
        {"AMQP://host:1/v?heartbeat=10", false, "guest", "guest", "host", 1, "v"},
        {"amqp://u:p@[::1]:5673/v", false, "u", "p", "::1", 5673, "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        AMQP::Address address(c.url);
        EXPECT_EQ(address.secure(), c.secure);
        EXPECT_EQ(address.login().user(), c.user);
        EXPECT_EQ(address.login().password(), c.password);
        EXPECT_EQ(address.hostname(), c.host);
        EXPECT_EQ(address.port(), c.port);
        EXPECT_EQ(address.vhost(), c.vhost);
    }
    for (const char* bad : {"", "host:5672", "http://host", "amqp://", "amqp://:5672/v", "amqp://host:0",
                            "amqp://host:65536", "amqp://host:12x", "amqp://host:/v", "amqp://host/%zz", "amqp://host/%4",
                            "amqp://[::1/v"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(AMQP::Address{std::string(bad)}, std::runtime_error);
    }
}
