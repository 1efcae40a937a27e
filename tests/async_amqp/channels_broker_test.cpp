// The channel set against the local RabbitMQ test broker. The broker side is
// set up and checked with the independent test client.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

namespace async_amqp_test {
namespace {

// The messages an in-channel handed to its handler, in order.
class Inbox {
public:
    async_amqp::message_handler_t handler()
    {
        return [this](async_amqp::detail::in_channel_t_<async_amqp::channels_t>&, std::vector<char>& body) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                bodies_.emplace_back(body.begin(), body.end());
            }
            changed_.notify_all();
        };
    }
    void add(std::string body)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bodies_.push_back(std::move(body));
        }
        changed_.notify_all();
    }
    bool waitForSize(size_t n, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return bodies_.size() >= n; });
    }
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& predicate,
                 std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return predicate(bodies_); });
    }
    std::vector<std::string> bodies()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> bodies_;
};

class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string unreachable = connectTestBroker(admin); !unreachable.empty())
            GTEST_SKIP() << unreachable;
        exchange = BrokerClient::uniqueName("async_amqp.ex.");
        queue = BrokerClient::uniqueName("async_amqp.q.");
        admin->declareExchange(exchange);
    }

    void TearDown() override
    {
        if (!admin)
            return;
        for (const auto& q : queues)
            try { admin->deleteQueue(q); } catch (...) {}
        try { admin->deleteExchange(exchange); } catch (...) {}
    }

    void declareQueue(const std::string& name, const std::map<std::string, int64_t>& intArgs = {},
                      const std::map<std::string, std::string>& stringArgs = {})
    {
        admin->declareQueue(name, intArgs, stringArgs);
        queues.push_back(name);
    }

    std::optional<BrokerClient> admin;
    std::string exchange;
    std::string queue;
    std::vector<std::string> queues;
};

const std::string closedLine = "async_amqp::channels_t::on_connection_closed_: Connection closed";

TEST_F(BrokerTest, ConsumesWithAckBeforeTheHandlerAndAPrefetchOfOne)
{
    declareQueue(queue);
    for (const char* body : {"first", "second", "third"})
        admin->publish("", queue, body);

    Inbox inbox;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Client client(BrokerClient::url());
    client.channels->add_in_channel("", exchange, queue, [&](auto& channel, std::vector<char>& body) {
        inbox.handler()(channel, body);
        if (std::string(body.begin(), body.end()) == "first") {
            entered.set_value();
            released.wait_for(30s);
        }
    });
    client.channels->set_heartbeat(60);
    client.channels->open();
    client.start();

    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready) << client.log.dump();
    // While the first message is being handled the prefetch of one keeps the
    // other two on the queue (without it the broker pushes all three at once).
    EXPECT_TRUE(pollUntil([&] { return admin->messageCount(queue) == 2; }, 20s)) << admin->messageCount(queue);
    const auto window = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < window) {
        EXPECT_EQ(admin->messageCount(queue), 2u);
        std::this_thread::sleep_for(50ms);
    }
    release.set_value();

    ASSERT_TRUE(inbox.waitForSize(3)) << client.log.dump();
    EXPECT_EQ(inbox.bodies(), (std::vector<std::string>{"first", "second", "third"}));
    const std::string name = exchange + ":" + queue;
    EXPECT_TRUE(client.log.waitForCount("async_amqp::detail::in_channel_t_::on_received_: " + name + ", third", 1));
    EXPECT_EQ(client.log.countPrefix("async_amqp::channels_t::on_connection_error_"), 0u) << client.log.dump();
    // Every message was acknowledged: none goes back to the queue when the
    // connection ends.
    client.shutdown();
    EXPECT_EQ(admin->messageCount(queue), 0u);
}

TEST_F(BrokerTest, AFailingHandlerIsLoggedAndTheNextMessageIsHandled)
{
    declareQueue(queue);
    const std::string withZero("a\0b", 3);
    admin->publish("", queue, "boom");
    admin->publish("", queue, withZero);
    admin->publish("", queue, "");

    Inbox inbox;
    Client client(BrokerClient::url());
    client.channels->add_in_channel("", exchange, queue, [&](auto& channel, std::vector<char>& body) {
        if (std::string(body.begin(), body.end()) == "boom")
            throw std::runtime_error("handler failed");
        inbox.handler()(channel, body);
    });
    client.channels->open();
    client.start();

    ASSERT_TRUE(inbox.waitForSize(2)) << client.log.dump();
    EXPECT_EQ(inbox.bodies(), (std::vector<std::string>{withZero, ""}));
    const std::string name = exchange + ":" + queue;
    const auto lines = client.log.lines();
    const std::vector<LogLine> expected{
        {severity_level_t::trace, "async_amqp::detail::in_channel_t_::on_received_: " + name + ", boom"},
        {severity_level_t::error, "async_amqp::detail::in_channel_t_::on_received_: " + name},
        {severity_level_t::error, " exception: handler failed"},
        {severity_level_t::trace, "async_amqp::detail::in_channel_t_::on_received_: " + name + ", " + withZero},
        {severity_level_t::trace, "async_amqp::detail::in_channel_t_::on_received_: " + name + ", "},
    };
    EXPECT_NE(std::search(lines.begin(), lines.end(), expected.begin(), expected.end()), lines.end())
        << client.log.dump();
    // All three were acknowledged before their handler ran, the failed one
    // included: none goes back to the queue when the connection ends.
    client.shutdown();
    EXPECT_EQ(admin->messageCount(queue), 0u);
}

TEST_F(BrokerTest, PublishesWithConfirmsAndExactlyTheTwoEnvelopeProperties)
{
    declareQueue(queue);
    admin->bind(queue, exchange, "route.key");
    const std::vector<std::string> bodies{"hello", "", std::string("bin\0ary\xff", 8), std::string(64 * 1024, 'x')};

    std::atomic<int> acks{0};
    ReadyOnce ready;
    Client client(BrokerClient::url());
    auto& out = client.channels->add_out_channel("out", exchange, "ignored", "route.key", ready.handler());
    out.ack_handler = [&](auto&, const std::string&) { ++acks; };
    client.channels->open();
    client.start();
    ASSERT_TRUE(ready.wait()) << client.log.dump();

    for (const auto& body : bodies)
        ASSERT_TRUE(client.channels->publish("out", body.data(), body.size()));
    ASSERT_TRUE(pollUntil([&] { return acks.load() == int(bodies.size()); }, 30s)) << client.log.dump();
    EXPECT_EQ(client.log.countExact("async_amqp::detail::out_channel_t_::on_publish_ack_: " + exchange
                                    + ":ignored, hello"),
              1u);
    EXPECT_EQ(client.log.countExact("async_amqp::detail::out_channel_t_::on_publish_ack_: " + exchange
                                    + ":ignored, "),
              1u);

    for (const auto& body : bodies) {
        const auto message = admin->get(queue, 20s);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->body, body);
        EXPECT_EQ(message->exchange, exchange);
        EXPECT_EQ(message->routingKey, "route.key");
        EXPECT_EQ(message->propertyFlags, amqp_flags_t(AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG));
        EXPECT_EQ(message->contentType, "application/octet-stream");
        EXPECT_EQ(message->contentEncoding, "8bit");
    }
    EXPECT_EQ(client.log.countPrefix("async_amqp::detail::out_channel_t_::on_publish_lost_"), 0u);
}

TEST_F(BrokerTest, CloseFirstSendsWhatWasAlreadyHandedOver)
{
    // Acknowledgements and publications handed over just before a close
    // still leave, and the connection ends in order (not reset, which would
    // make the peer drop what it has not read yet). Here the peer stops
    // reading, the publications pile up in the client's write queue, and the
    // close begins before any of the queue has gone out; then the peer reads
    // again (and drops what it reads, so that only the client sets the pace).
    LoopbackProxy proxy(static_cast<uint16_t>(BrokerClient::port()));
    ReadyOnce ready;
    Client client("amqp://veltrona:relay@127.0.0.1:" + std::to_string(proxy.port()) + "/veltro");
    client.channels->add_out_channel("out", exchange, "ignored", "k", ready.handler());
    client.channels->open();
    client.start();
    ASSERT_TRUE(ready.wait()) << client.log.dump();

    // Far more than the socket buffers hold.
    constexpr size_t count = 48;
    const std::string body(256 * 1024, 'q');
    proxy.holdClients(true);
    for (size_t i = 0; i < count; ++i)
        ASSERT_TRUE(client.channels->publish("out", body.data(), body.size()));

    std::thread closer([&] { client.channels->close(); });
    ASSERT_TRUE(pollUntil([&] { return client.channels->closed.load(); }, 20s));
    proxy.sinkClients();
    closer.join();
    ASSERT_TRUE(client.log.waitForCount(closedLine, 1)) << client.log.dump();
    client.shutdown();

    EXPECT_TRUE(pollUntil([&] { return !proxy.clientEnd().empty(); }, 20s));
    EXPECT_EQ(proxy.clientEnd(), "eof");
    EXPECT_GE(proxy.clientBytes(), count * body.size());
}

TEST_F(BrokerTest, CloseSaysGoodbyeWithTheHandshakeAndReturnsOnceTheConnectionHasEnded)
{
    // A close from another thread (the plugins' stop) is the whole AMQP
    // close: connection.close goes out and the broker's close-ok ends the
    // connection, then the socket ends in order; close() returns after that,
    // so a program that stops the I/O context next cuts nothing short.
    declareQueue(queue);
    LoopbackProxy proxy(static_cast<uint16_t>(BrokerClient::port()));
    ReadyOnce ready;
    Client client("amqp://veltrona:relay@127.0.0.1:" + std::to_string(proxy.port()) + "/veltro");
    client.channels->add_in_channel("", exchange, queue, [](auto&, auto&) {});
    client.channels->add_out_channel("out", exchange, "ignored", "k", ready.handler());
    client.channels->open();
    client.start();
    ASSERT_TRUE(ready.wait()) << client.log.dump();

    client.channels->close();
    EXPECT_EQ(client.log.countExact(closedLine), 1u) << client.log.dump();
    EXPECT_EQ(proxy.connectionCloses(), 1);
    EXPECT_TRUE(pollUntil([&] { return !proxy.clientEnd().empty(); }, 20s));
    EXPECT_EQ(proxy.clientEnd(), "eof");
    EXPECT_EQ(client.log.countPrefix("async_amqp::channels_t::on_connection_error_"), 0u) << client.log.dump();
    EXPECT_EQ(client.log.countPrefix("async_amqp::connection_t::on_"), 0u) << client.log.dump();
}

TEST_F(BrokerTest, ABrokerNackGivesOneLostLineAndKeepsTheConnection)
{
    declareQueue(queue, {{"x-max-length", 1}}, {{"x-overflow", "reject-publish"}});
    admin->bind(queue, exchange, "k");

    std::atomic<int> acks{0};
    std::atomic<int> lost{0};
    ReadyOnce ready;
    Client client(BrokerClient::url());
    auto& out = client.channels->add_out_channel("", exchange, queue, "k", ready.handler());
    out.ack_handler = [&](auto&, const std::string&) { ++acks; };
    out.lost_handler = [&](auto&, const std::string&) { ++lost; };
    client.channels->open();
    client.start();
    ASSERT_TRUE(ready.wait()) << client.log.dump();

    ASSERT_TRUE(client.channels->publish("", "kept", 4));
    ASSERT_TRUE(client.channels->publish("", "refused", 7));
    ASSERT_TRUE(pollUntil([&] { return acks.load() + lost.load() == 2; }, 30s)) << client.log.dump();
    EXPECT_EQ(acks.load(), 1);
    EXPECT_EQ(lost.load(), 1);
    const std::string name = exchange + ":" + queue;
    EXPECT_EQ(client.log.countPrefix("async_amqp::detail::out_channel_t_::on_publish_lost_: "), 1u);
    EXPECT_EQ(client.log.countExact("async_amqp::detail::out_channel_t_::on_publish_lost_: " + name + ", refused"), 1u);

    // The connection and channel stay: after making room the next one goes in.
    admin->purge(queue);
    ASSERT_TRUE(client.channels->publish("", "later", 5));
    ASSERT_TRUE(pollUntil([&] { return acks.load() == 2; }, 30s)) << client.log.dump();
    EXPECT_EQ(client.log.countExact(closedLine), 0u) << client.log.dump();
    EXPECT_EQ(client.log.countPrefix("async_amqp::detail::out_channel_t_::on_publish_error_"), 0u);
    const auto message = admin->get(queue, 20s);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->body, "later");
}

TEST_F(BrokerTest, AMissingQueueClosesTheConnectionAtEveryReconnection)
{
    const std::string missing = BrokerClient::uniqueName("async_amqp.missing.");
    Client client(BrokerClient::url());
    client.channels->add_in_channel("", exchange, missing, {});
    client.channels->open();
    client.start();

    const std::string prefix = "async_amqp::detail::channel_t_::on_channel_error_: " + exchange + ":" + missing + ", ";
    ASSERT_TRUE(client.log.waitForPrefixCount(prefix, 2, 30s)) << client.log.dump();
    ASSERT_TRUE(client.log.waitForCount(closedLine, 2, 30s)) << client.log.dump();

    const auto lines = client.log.lines();
    std::vector<std::string> cycle;
    for (const auto& l : lines) {
        if (l.text.rfind(prefix, 0) == 0) {
            EXPECT_EQ(l.severity, severity_level_t::error);
            EXPECT_NE(l.text.find("NOT_FOUND"), std::string::npos) << l.text;
            cycle.push_back("channel error");
        } else if (l.text == closedLine) {
            cycle.push_back("closed");
        } else if (l.text == "async_amqp::connection_t::connection_t") {
            cycle.push_back("connection");
        }
    }
    ASSERT_GE(cycle.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(cycle.begin(), cycle.begin() + 6),
              (std::vector<std::string>{"connection", "channel error", "closed", "connection", "channel error",
                                        "closed"}));
    EXPECT_FALSE(admin->queueExists(missing));
}

// A connection taken away under the set: by the broker (connection.close) or
// by the TCP connection being cut. The set reconnects at a watchdog tick and
// consumes again.
enum class Loss { brokerCloses, socketCut };

class BrokerConnectionLoss : public BrokerTest, public ::testing::WithParamInterface<Loss> {};

TEST_P(BrokerConnectionLoss, ReconnectsAtTheNextTickAndConsumesAgain)
{
    declareQueue(queue);
    LoopbackProxy proxy(static_cast<uint16_t>(BrokerClient::port()));
    Inbox inbox;
    Client client("amqp://veltrona:relay@127.0.0.1:" + std::to_string(proxy.port()) + "/veltro");
    client.channels->add_in_channel("", exchange, queue, inbox.handler());
    client.channels->open();
    client.start();

    admin->publish("", queue, "before");
    ASSERT_TRUE(inbox.waitForSize(1)) << client.log.dump();

    if (GetParam() == Loss::brokerCloses) {
        const auto ports = proxy.upstreamPorts();
        ASSERT_TRUE(pollUntil([&] { return closeBrokerConnections(ports) > 0; }, 30s));
    } else {
        ASSERT_TRUE(proxy.dropAll()) << "the proxy did not cut its connections";
    }
    ASSERT_TRUE(client.log.waitForCount(closedLine, 1)) << client.log.dump();
    ASSERT_TRUE(client.log.waitForCount("async_amqp::connection_t::connection_t", 2, 20s)) << client.log.dump();

    admin->publish("", queue, "after");
    // An acknowledgement still on its way when the connection went may bring
    // "before" once more; "after" must come.
    ASSERT_TRUE(inbox.waitFor([](const std::vector<std::string>& b) {
        return std::find(b.begin(), b.end(), "after") != b.end();
    })) << client.log.dump();
    EXPECT_EQ(proxy.acceptedConnections(), 2);
    EXPECT_GE(client.log.countPrefix("async_amqp::channels_t::on_connection_error_: "), 1u) << client.log.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokerConnectionLoss, ::testing::Values(Loss::brokerCloses, Loss::socketCut),
                         [](const ::testing::TestParamInfo<Loss>& info) {
                             return info.param == Loss::brokerCloses ? "BrokerCloses" : "SocketCut";
                         });

// While the program has no room, a delivery waits unacknowledged and the
// prefetch keeps the rest on the broker. A connection lost meanwhile takes
// the held delivery with it: the broker delivers it again on the next
// connection, where it is acknowledged with that connection's tag (a stale
// tag would make the broker close the channel).
TEST_F(BrokerTest, HeldDeliveriesWaitUnacknowledgedAndComeAgainAfterAConnectionLoss)
{
    declareQueue(queue);
    for (const char* body : {"one", "two", "three"})
        admin->publish("", queue, body);
    LoopbackProxy proxy(static_cast<uint16_t>(BrokerClient::port()));
    Inbox inbox;
    std::atomic<bool> room{false};
    std::atomic<int> checks{0};
    Client client("amqp://veltrona:relay@127.0.0.1:" + std::to_string(proxy.port()) + "/veltro");
    auto& channel = client.channels->add_in_channel("", exchange, queue, inbox.handler());
    channel.room_check = [&] {
        ++checks;
        return room.load();
    };
    client.channels->open();
    client.start();

    // One delivery held, two ready; the held one is looked at again and
    // again, and nothing is handed over.
    ASSERT_TRUE(pollUntil([&] { return admin->messageCount(queue) == 2 && checks.load() >= 5; }, 20s))
        << client.log.dump();
    EXPECT_TRUE(inbox.bodies().empty());
    EXPECT_EQ(admin->messageCount(queue), 2u);

    ASSERT_TRUE(proxy.dropAll()) << "the proxy did not cut its connections";
    ASSERT_TRUE(client.log.waitForCount(closedLine, 1)) << client.log.dump();
    ASSERT_TRUE(client.log.waitForCount("async_amqp::connection_t::connection_t", 2, 20s)) << client.log.dump();
    // Held again on the new connection.
    const int before = checks.load();
    ASSERT_TRUE(pollUntil([&] { return admin->messageCount(queue) == 2 && checks.load() >= before + 5; }, 20s))
        << client.log.dump();
    EXPECT_TRUE(inbox.bodies().empty());

    room = true;
    ASSERT_TRUE(inbox.waitForSize(3)) << client.log.dump();
    EXPECT_EQ(inbox.bodies(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(client.log.countPrefix("async_amqp::detail::channel_t_::on_channel_error_"), 0u) << client.log.dump();
    EXPECT_EQ(proxy.acceptedConnections(), 2);
    client.shutdown();
    EXPECT_EQ(admin->messageCount(queue), 0u);
}

TEST_F(BrokerTest, HeartbeatFramesGoOut)
{
    LoopbackProxy proxy(static_cast<uint16_t>(BrokerClient::port()));
    ReadyOnce ready;
    Client client("amqp://veltrona:relay@127.0.0.1:" + std::to_string(proxy.port()) + "/veltro");
    client.channels->add_out_channel("", exchange, "q", "k", ready.handler());
    client.channels->set_heartbeat(1);
    client.channels->open();
    client.start();
    ASSERT_TRUE(ready.wait()) << client.log.dump();
    EXPECT_TRUE(pollUntil([&] { return proxy.heartbeatFrames() >= 2; }, 20s)) << proxy.heartbeatFrames();
    EXPECT_EQ(client.log.countPrefix("async_amqp::channels_t::on_connection_error_"), 0u) << client.log.dump();
}

TEST_F(BrokerTest, CloseFromAnotherThreadWhileTheHandlerIsBusyThenOpenAgain)
{
    declareQueue(queue);
    Inbox inbox;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Client client(BrokerClient::url());
    client.channels->add_in_channel("", exchange, queue, [&](auto& channel, std::vector<char>& body) {
        inbox.handler()(channel, body);
        if (std::string(body.begin(), body.end()) == "slow") {
            entered.set_value();
            released.wait_for(30s);
        }
    });
    client.channels->open();
    client.start();
    admin->publish("", queue, "slow");
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready) << client.log.dump();

    // close() hands the closing to the busy I/O thread and waits for it.
    std::promise<void> closeReturned;
    std::thread closer([&] {
        client.channels->close();
        closeReturned.set_value();
    });
    auto returned = closeReturned.get_future();
    // `closed` is set as close() begins; it then waits for the I/O thread.
    EXPECT_TRUE(pollUntil([&] { return client.channels->closed.load(); }, 20s));
    EXPECT_NE(returned.wait_for(50ms), std::future_status::ready);
    release.set_value();
    EXPECT_EQ(returned.wait_for(30s), std::future_status::ready);
    closer.join();
    // The closing ran on the I/O thread before close() returned.
    EXPECT_FALSE(client.channels->in_channels.at("").channel.has_value());
    ASSERT_TRUE(client.log.waitForCount(closedLine, 1)) << client.log.dump();

    // Open again on the running context: consumption resumes.
    client.channels->open();
    admin->publish("", queue, "again");
    ASSERT_TRUE(inbox.waitForSize(2)) << client.log.dump();
    EXPECT_EQ(inbox.bodies().back(), "again");
    EXPECT_EQ(client.log.countPrefix("async_amqp::channels_t::on_connection_error_"), 0u) << client.log.dump();
}

TEST_F(BrokerTest, CloseFromInsideTheMessageHandler)
{
    declareQueue(queue);
    admin->publish("", queue, "stop");
    admin->publish("", queue, "never");
    Inbox inbox;
    Client client(BrokerClient::url());
    client.channels->add_in_channel("", exchange, queue, [&](auto& channel, std::vector<char>& body) {
        inbox.handler()(channel, body);
        channel.owner->close();  // on the I/O thread: closes at once
    });
    client.channels->open();
    client.start();
    ASSERT_TRUE(client.log.waitForCount(closedLine, 1)) << client.log.dump();
    EXPECT_TRUE(client.channels->closed.load());
    EXPECT_EQ(inbox.bodies(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(client.log.countPrefix("async_amqp::channels_t::on_connection_error_"), 0u) << client.log.dump();
    client.shutdown();
    // The one message taken was acknowledged; the other is still there.
    EXPECT_TRUE(pollUntil([&] { return admin->messageCount(queue) == 1; }, 20s));
}

}  // namespace
}  // namespace async_amqp_test
