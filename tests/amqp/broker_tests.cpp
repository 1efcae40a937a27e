// The protocol layer against the real test broker, driven by a tiny blocking
// socket loop; the independent rabbitmq-c client declares and checks.
#include <amqpcpp.h>
#include <broker_client.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using veltrona::test::BrokerClient;

namespace {

// Joins an AMQP connection to a blocking socket. What the connection sends leaves through onData
// at once, while input is read only inside pumpUntil, so the other callbacks and those of the
// channels fire while a test is pumping. The callbacks just record flags and messages for the
// tests to check.
class SocketDriver : public AMQP::ConnectionHandler {
public:
    explicit SocketDriver(const char* password = nullptr)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (_fd < 0) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(BrokerClient::port()));
        ::inet_pton(AF_INET, BrokerClient::host().c_str(), &address.sin_addr);
        // A constructor that throws gets no destructor call, so the socket has to be closed by
        // hand here.
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(_fd);
            throw std::runtime_error("connect to the test broker failed");
        }
        const AMQP::Address url(BrokerClient::url());
        // A given password replaces only the one in the URL; the user name stays. Null takes the
        // whole login from the URL.
        const AMQP::Login login = password != nullptr ? AMQP::Login(url.login().user(), password) : url.login();
        connection = std::make_unique<AMQP::Connection>(this, login, url.vhost());
    }
    ~SocketDriver() override
    {
        // The connection goes first, since it may still send while it is destroyed and needs both
        // the open socket and this handler's onData.
        connection.reset();
        ::close(_fd);
    }

    void onData(AMQP::Connection*, const char* buffer, size_t size) override
    {
        while (size > 0) {
            // send may take only part of the buffer, so the loop goes on with the rest.
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test program.
            ssize_t n = ::send(_fd, buffer, size, MSG_NOSIGNAL);
            if (n <= 0) {
                // The callback has no return value, so the failure is kept in a flag and the rest
                // of the buffer is dropped.
                writeFailed = true;
                return;
            }
            buffer += n;
            size -= size_t(n);
        }
    }
    void onError(AMQP::Connection*, const char* message) override { errors.push_back(message); }
    void onReady(AMQP::Connection*) override { ready = true; }
    void onClosed(AMQP::Connection*) override { closed = true; }

    // Reads and parses until done() holds or the deadline passes.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        // The condition is tested before any waiting, so a call whose condition already holds
        // returns true without touching the socket.
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{_fd, POLLIN, 0};
            // Waits at most 500 ms at a time. A timeout or an interrupted poll goes back to the
            // top, where the condition and the deadline are checked again.
            if (::poll(&fd, 1, int(std::min<int64_t>(left.count(), 500))) <= 0) continue;
            ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            // The peer has closed or the read failed, so nothing more can arrive and the condition
            // as it stands now decides.
            if (n <= 0) return done();
            _input.append(buffer, size_t(n));
            // One read can hold several frames or only part of one. Parsing goes on while the
            // connection has the bytes it asks for, and the remainder waits in _input for the next
            // read. The pointer is tested each time because a callback may have reset it.
            while (connection && _input.size() >= connection->expected()) {
                uint64_t used = connection->parse(_input.data(), _input.size());
                if (used == 0) break;
                _input.erase(0, size_t(used));
            }
        }
        return true;
    }

    std::unique_ptr<AMQP::Connection> connection;
    bool ready = false;
    bool closed = false;
    bool writeFailed = false;
    std::vector<std::string> errors;

private:
    int _fd = -1;
    std::string _input;
};

class AmqpBroker : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fresh names for each test keep messages of other tests or earlier runs out of the queue.
        exchange = BrokerClient::uniqueName("amqp-layer-x-");
        queue = BrokerClient::uniqueName("amqp-layer-q-");
        client.declareExchange(exchange);
        client.declareQueue(queue);
        client.bind(queue, exchange, "key");
    }
    void TearDown() override
    {
        client.deleteQueue(queue);
        client.deleteExchange(exchange);
    }

    BrokerClient client;
    std::string exchange, queue;
};

}  // namespace

TEST_F(AmqpBroker, PublishWithConfirmsAndConsumeBack)
{
    SocketDriver driver;
    // Also stops on an error, so a refused connection fails at once with its message instead of
    // using up the timeout.
    ASSERT_TRUE(driver.pumpUntil([&] { return driver.ready || !driver.errors.empty(); }));
    ASSERT_TRUE(driver.ready) << (driver.errors.empty() ? "" : driver.errors[0]);
    EXPECT_EQ(driver.connection->maxFrame(), 131072u);

    AMQP::Channel channel(driver.connection.get());
    std::vector<std::string> channelErrors;
    AMQP::Reliable<> reliable(channel);
    reliable.onError([&](const char* message) { channelErrors.push_back(message); });

    // A small one, an empty one and one spread over several frames.
    std::string large(400000, '\0');
    // The period of 251 does not divide the frame payload. With frames of 131072 bytes, 8 of them
    // overhead, the second body frame starts at offset 131064 with the value 42 and not 0, so lost
    // or swapped frames change the content. The 400000 bytes need four such frames.
    for (size_t i = 0; i < large.size(); ++i) large[i] = char(i % 251);
    const std::vector<std::string> bodies = {"first", "", large};
    int acked = 0, failed = 0;
    for (const auto& body : bodies) {
        // The envelope refers to the body without copying it, so bodies has to outlive the publish
        // call. The explicit size lets the body contain zero bytes.
        AMQP::Envelope envelope(body.data(), body.size());
        envelope.setContentType("application/octet-stream");
        envelope.setContentEncoding("8bit");
        reliable.publish(exchange, "key", envelope)
            .onAck([&] { ++acked; })
            .onLost([&] { ++failed; })
            .onError([&](const char*) { ++failed; });
    }
    // Confirms are handled only while pumping, so both counters are still zero when this call
    // begins.
    ASSERT_TRUE(driver.pumpUntil([&] { return acked + failed == 3; }));
    EXPECT_EQ(acked, 3);
    EXPECT_EQ(reliable.unacknowledged(), 0u);

    // The independent client sees exactly the two properties.
    auto first = client.get(queue, std::chrono::seconds(10));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "first");
    EXPECT_EQ(first->exchange, exchange);
    EXPECT_EQ(first->routingKey, "key");
    EXPECT_EQ(first->propertyFlags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG);
    EXPECT_EQ(first->contentType, "application/octet-stream");
    EXPECT_EQ(first->contentEncoding, "8bit");

    // Consume the rest back through the layer.
    AMQP::Channel consumer(driver.connection.get());
    std::vector<std::string> received;
    std::vector<std::string> types;
    // The empty tag lets the broker choose one, and without flags each delivery has to be
    // acknowledged explicitly.
    consumer.consume(queue, "", 0, AMQP::Table())
        .onReceived([&](const AMQP::Message& message, uint64_t tag, bool) {
            received.emplace_back(message.body(), message.bodySize());
            types.push_back(message.contentType());
            consumer.ack(tag);
        });
    consumer.setQos(1);
    std::string consumerError;
    consumer.onError([&](const char* message) { consumerError = message; });
    ASSERT_TRUE(driver.pumpUntil([&] { return received.size() == 2 || !consumerError.empty(); }))
        << received.size() << " " << (driver.errors.empty() ? "" : driver.errors[0]);
    ASSERT_EQ(received.size(), 2u) << consumerError;
    EXPECT_EQ(received[0], "");
    // Compared as a bool, so that a mismatch does not print 400000 bytes.
    EXPECT_TRUE(received[1] == large);
    EXPECT_EQ(types[1], "application/octet-stream");

    // A queue that does not exist: the broker's channel error with its text.
    AMQP::Channel missing(driver.connection.get());
    std::string missingError;
    missing.onError([&](const char* message) { missingError = message; });
    missing.consume(BrokerClient::uniqueName("amqp-layer-missing-"));
    ASSERT_TRUE(driver.pumpUntil([&] { return !missingError.empty(); }));
    EXPECT_NE(missingError.find("NOT_FOUND"), std::string::npos) << missingError;
    EXPECT_TRUE(driver.connection->ready());

    EXPECT_TRUE(channelErrors.empty());
    ASSERT_TRUE(driver.connection->close());
    // close() only starts the handshake; onClosed comes once the broker's answer has been parsed.
    ASSERT_TRUE(driver.pumpUntil([&] { return driver.closed; }));
    EXPECT_TRUE(driver.errors.empty());
    EXPECT_FALSE(driver.writeFailed);
    // The broker puts unacknowledged deliveries back in the queue when their connection closes, so
    // a count of 0 after the close also shows that both acks arrived.
    EXPECT_EQ(client.messageCount(queue), 0u);
}

TEST(AmqpBrokerLogin, WrongPasswordIsReportedAsAnError)
{
    SocketDriver driver("wrong");
    // Waiting for ready as well ends the pump promptly if the login is accepted by mistake.
    ASSERT_TRUE(driver.pumpUntil([&] { return !driver.errors.empty() || driver.ready; }));
    EXPECT_FALSE(driver.ready);
    ASSERT_FALSE(driver.errors.empty());
    // RabbitMQ sends this text only to clients that announce the authentication_failure_close
    // capability; others just see the socket close.
    EXPECT_NE(driver.errors[0].find("ACCESS_REFUSED"), std::string::npos) << driver.errors[0];
}
