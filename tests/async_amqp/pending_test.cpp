// The channel set's count of publications handed over and not settled yet:
// it rises on publish and comes back to zero on every way a publication ends
// (confirmed, lost, dropped while no channel is open, released by a close).
#include "test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>

namespace async_amqp_test {
namespace {

// Waits until the set holds nothing pending.
bool settles(const async_amqp::channels_t& channels)
{
    return pollUntil([&] { return channels.pending_messages() == 0 && channels.pending_bytes() == 0; }, 30s, 5ms);
}

// Holds the I/O thread inside one step until released, so that what is
// queued behind it stays queued.
class IoGate {
public:
    explicit IoGate(boost::asio::io_context& io)
        : entered_(enter_.get_future()), released_(release_.get_future().share())
    {
        boost::asio::post(io, [this, released = released_] {
            enter_.set_value();
            (void) released.wait_for(60s);
        });
    }
    ~IoGate() { open(); }

    bool waitEntered() { return entered_.wait_for(30s) == std::future_status::ready; }
    void open()
    {
        if (!opened_.exchange(true))
            release_.set_value();
    }

private:
    std::promise<void> enter_;
    std::promise<void> release_;
    std::future<void> entered_;
    std::shared_future<void> released_;
    std::atomic<bool> opened_{false};
};

TEST(PendingPublications, RiseOnPublishAndSettleWhenDroppedWithoutAChannel)
{
    Client client(amqpUrl(freeLoopbackPort()));
    client.channels->add_out_channel("", "ex", "q", "key", {});
    EXPECT_EQ(client.channels->pending_messages(), 0u);
    EXPECT_EQ(client.channels->pending_bytes(), 0u);

    // Nothing runs the context yet: the three stay queued.
    const std::string bodies[] = {"abc", "", std::string(1000, 'x')};
    for (const auto& body : bodies)
        ASSERT_TRUE(client.channels->publish("", body.data(), body.size()));
    EXPECT_EQ(client.channels->pending_messages(), 3u);
    EXPECT_EQ(client.channels->pending_bytes(), 1003u);

    // Neither an unknown key nor a refused body counts.
    EXPECT_FALSE(client.channels->publish("x", "abc", 3));
    const char byte = 0;
    EXPECT_THROW(client.channels->publish("", &byte, size_t(1) << 31), std::runtime_error);
    EXPECT_EQ(client.channels->pending_messages(), 3u);
    EXPECT_EQ(client.channels->pending_bytes(), 1003u);

    client.channels->open();
    client.start();
    ASSERT_TRUE(client.log.waitForCount(" exception: Channel is closed", 3)) << client.log.dump();
    EXPECT_TRUE(settles(*client.channels)) << client.channels->pending_messages() << " messages, "
                                           << client.channels->pending_bytes() << " bytes still pending";
}

class PendingBrokerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string unreachable = connectTestBroker(admin); !unreachable.empty())
            GTEST_SKIP() << unreachable;
        admin->declareExchange(exchange);
    }

    void TearDown() override
    {
        if (!admin)
            return;
        try { admin->deleteQueue(queue); } catch (...) {}
        try { admin->deleteExchange(exchange); } catch (...) {}
    }

    // Opens the client with one out-channel and waits until it is ready.
    void openReady(Client& client)
    {
        auto& out = client.channels->add_out_channel("", exchange, queue, "k", ready.handler());
        out.ack_handler = [this](auto&, const std::string&) { ++acks; };
        out.lost_handler = [this](auto&, const std::string&) { ++lost; };
        client.channels->open();
        client.start();
        ASSERT_TRUE(ready.wait()) << client.log.dump();
    }

    std::optional<BrokerClient> admin;
    const std::string exchange = BrokerClient::uniqueName("async_amqp.pending.ex.");
    const std::string queue = BrokerClient::uniqueName("async_amqp.pending.q.");
    ReadyOnce ready;
    std::atomic<int> acks{0};
    std::atomic<int> lost{0};
};

TEST_F(PendingBrokerTest, SettleWhenTheBrokerConfirms)
{
    admin->declareQueue(queue);
    admin->bind(queue, exchange, "k");
    Client client(BrokerClient::url());
    openReady(client);

    constexpr int count = 20;
    constexpr size_t size = 4096;
    {
        IoGate gate(client.io);
        ASSERT_TRUE(gate.waitEntered());
        for (int i = 0; i < count; ++i) {
            const std::string body(size, char('a' + i));
            ASSERT_TRUE(client.channels->publish("", body.data(), body.size()));
        }
        EXPECT_EQ(client.channels->pending_messages(), size_t(count));
        EXPECT_EQ(client.channels->pending_bytes(), count * size);
    }
    EXPECT_TRUE(settles(*client.channels)) << client.log.dump();
    EXPECT_EQ(acks.load(), count);
    EXPECT_EQ(admin->messageCount(queue), uint32_t(count));
    EXPECT_EQ(client.log.countExact(" exception: Channel is closed"), 0u) << client.log.dump();
}

TEST_F(PendingBrokerTest, SettleWhenTheBrokerRefuses)
{
    // A full queue that refuses new messages: the broker nacks them.
    admin->declareQueue(queue, {{"x-max-length", 1}}, {{"x-overflow", "reject-publish"}});
    admin->bind(queue, exchange, "k");
    Client client(BrokerClient::url());
    openReady(client);

    for (const std::string body : {"kept", "refused", "refused too"})
        ASSERT_TRUE(client.channels->publish("", body.data(), body.size()));
    EXPECT_TRUE(settles(*client.channels)) << client.log.dump();
    EXPECT_EQ(acks.load(), 1);
    EXPECT_EQ(lost.load(), 2);
}

TEST_F(PendingBrokerTest, SettleWhenTheConnectionClosesWithMessagesWaiting)
{
    admin->declareQueue(queue);
    admin->bind(queue, exchange, "k");
    Client client(BrokerClient::url());
    openReady(client);

    constexpr int count = 10;
    const std::string body(100'000, 'z');
    std::promise<void> closed;
    {
        // Handed to the protocol layer but never confirmed: the close runs
        // on the I/O thread right behind the publications, before a byte of
        // them is written.
        IoGate gate(client.io);
        ASSERT_TRUE(gate.waitEntered());
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(client.channels->publish("", body.data(), body.size()));
        EXPECT_EQ(client.channels->pending_messages(), size_t(count));
        EXPECT_EQ(client.channels->pending_bytes(), count * body.size());
        boost::asio::post(client.io, [&] {
            client.channels->close();
            closed.set_value();
        });
    }
    ASSERT_EQ(closed.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(client.channels->pending_messages(), 0u);
    EXPECT_EQ(client.channels->pending_bytes(), 0u);
    EXPECT_EQ(acks.load(), 0);
    ASSERT_TRUE(client.log.waitForCount("async_amqp::channels_t::on_connection_closed_: Connection closed", 1))
        << client.log.dump();

    // Handed over after the close: dropped, and settled as well.
    ASSERT_TRUE(client.channels->publish("", body.data(), body.size()));
    ASSERT_TRUE(client.log.waitForCount(" exception: Channel is closed", 1)) << client.log.dump();
    EXPECT_TRUE(settles(*client.channels));
}

}  // namespace
}  // namespace async_amqp_test
