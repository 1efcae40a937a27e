// The channel set without a broker: unreachable and misbehaving peers on
// loopback, URLs, keys, publishing while disconnected, destruction.
#include "test_support.h"

#include <silent_peer.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

namespace async_amqp_test {
namespace {

using boost::asio::ip::tcp;

// The messages of a nested exception chain, outermost first.
std::vector<std::string> chainOf(const std::exception& e)
{
    std::vector<std::string> out{e.what()};
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        auto rest = chainOf(inner);
        out.insert(out.end(), rest.begin(), rest.end());
    } catch (...) {
        out.push_back("?");
    }
    return out;
}

TEST(ChannelsLocal, UnreachableBrokerGivesTheFiveLinesInOrder)
{
    const int port = freeLoopbackPort();
    Client client(amqpUrl(port));
    client.channels->open();
    client.start();
    ASSERT_TRUE(client.log.waitForCount("async_amqp::connection_t::~connection_t", 1)) << client.log.dump();

    const auto lines = client.log.lines();
    const auto first = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) {
        return l.text == "async_amqp::connection_t::connection_t";
    });
    ASSERT_NE(first, lines.end());
    ASSERT_GE(lines.end() - first, 5);
    const std::string refused = "async_amqp::connection_t::on_connect_: Connection refused";
    const std::vector<LogLine> expected{
        {severity_level_t::debug, "async_amqp::connection_t::connection_t"},
        {severity_level_t::error, refused},
        {severity_level_t::error, "async_amqp::channels_t::on_connection_error_: " + refused},
        {severity_level_t::info, "async_amqp::channels_t::on_connection_closed_: Connection closed"},
        {severity_level_t::debug, "async_amqp::connection_t::~connection_t"},
    };
    EXPECT_EQ(std::vector<LogLine>(first, first + 5), expected);
}

// Loopback peers that accept the connection and then misbehave. Whatever they
// send, the client reports a connection error, closes, and stays sound.
struct PeerCase {
    const char* name;
    std::string reply;  // sent after the client's protocol header
    bool closeAfterReply;
    std::string errorLine;  // the connection's error line, or empty: any
};

class MisbehavingPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(MisbehavingPeer, EndsInAClosedConnection)
{
    const PeerCase& c = GetParam();
    boost::asio::io_context serverIo;
    tcp::acceptor acceptor(serverIo, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket peer(serverIo);
    std::array<char, 8> header{};
    acceptor.async_accept(peer, [&](const boost::system::error_code& error) {
        if (error)
            return;
        boost::asio::async_read(peer, boost::asio::buffer(header), [&](const boost::system::error_code& e, size_t) {
            if (e)
                return;
            boost::asio::async_write(peer, boost::asio::buffer(c.reply), [&](const boost::system::error_code&, size_t) {
                if (c.closeAfterReply)
                    peer.close();
            });
        });
    });
    std::thread server([&] { serverIo.run(); });

    {
        Client client(amqpUrl(acceptor.local_endpoint().port()));
        client.channels->open();
        client.start();
        EXPECT_TRUE(client.log.waitForCount("async_amqp::connection_t::~connection_t", 1)) << client.log.dump();
        EXPECT_EQ(client.log.countPrefix("async_amqp::channels_t::on_connection_error_: "), 1u) << client.log.dump();
        EXPECT_EQ(client.log.countExact("async_amqp::channels_t::on_connection_closed_: Connection closed"), 1u);
        if (!c.errorLine.empty()) {
            EXPECT_EQ(client.log.countExact(c.errorLine), 1u) << client.log.dump();
        }
    }
    serverIo.stop();
    server.join();
    // Read only after the join: the server thread wrote it, and the order
    // that the client saw passed through the socket alone.
    EXPECT_EQ(std::string(header.data(), header.size()), std::string("AMQP\0\0\x09\x01", 8));
}

std::string frameHeader(uint8_t type, uint32_t size)
{
    std::string h{static_cast<char>(type), 0, 0};
    for (int shift : {24, 16, 8, 0})
        h.push_back(static_cast<char>((size >> shift) & 0xff));
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MisbehavingPeer,
    ::testing::Values(
        PeerCase{"closes_at_once", "", true, "async_amqp::connection_t::on_read_: End of file"},
        // A frame announcing 2 GiB - 16 bytes: refused, never buffered.
        PeerCase{"announces_huge_frame", frameHeader(1, 0x7ffffff0u), false, ""},
        PeerCase{"announces_max_size_frame", frameHeader(1, 0xffffffffu), false, ""},
        PeerCase{"speaks_http", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false, ""}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

TEST(ChannelsLocal, RejectedUrlMakesOpenThrowTheNestedChain)
{
    LogCapture log;
    boost::asio::io_context io;
    async_amqp::channels_t channels(io, "this is no url", log.handler());
    try {
        channels.open();
        FAIL() << "open accepted the URL";
    } catch (const std::runtime_error& e) {
        const auto chain = chainOf(e);
        ASSERT_GE(chain.size(), 3u);
        EXPECT_EQ(chain[0], "async_amqp::channels_t::open");
        EXPECT_EQ(chain[1], "async_amqp::channels_t::open_connection_");
    }
    EXPECT_FALSE(channels.connection.has_value());
    EXPECT_FALSE(channels.closed.load());
}

TEST(ChannelsLocal, AmqpsIsRefusedAtConstructionAndClosesAtOnce)
{
    Client client("amqps://veltrona:relay@127.0.0.1:5671/veltro");
    client.channels->open();
    const auto lines = client.log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], (LogLine{severity_level_t::fatal,
                                 "async_amqp::connection_t::connection_t  amqps is not implemented!"}));
    EXPECT_EQ(lines[2], (LogLine{severity_level_t::debug, "async_amqp::connection_t::connection_t"}));
    client.start();
    client.channels->close();
    EXPECT_TRUE(client.log.waitForCount("async_amqp::connection_t::~connection_t", 1)) << client.log.dump();
    EXPECT_EQ(client.log.countPrefix("async_amqp::connection_t::on_"), 0u) << client.log.dump();
    EXPECT_EQ(client.log.countPrefix("async_amqp::channels_t::on_connection_error_"), 0u) << client.log.dump();
}

TEST(ChannelsLocal, PublishHandsOverOnlyToAKnownKeyAndDropsWhileDisconnected)
{
    Client client(amqpUrl(freeLoopbackPort()));
    client.channels->add_out_channel("", "ex", "q", "key", {});
    EXPECT_FALSE(client.channels->publish("x", "abc", 3));
    EXPECT_EQ(client.log.countExact("async_amqp::channels_t::publish: channel x not found"), 1u);

    EXPECT_TRUE(client.channels->publish("", "abc", 3));
    client.start();
    const std::vector<LogLine> expected{
        {severity_level_t::error, "async_amqp::detail::out_channel_t_::on_publish_: ex:q"},
        {severity_level_t::error, " exception: Channel is closed"},
    };
    ASSERT_TRUE(client.log.waitForCount(" exception: Channel is closed", 1)) << client.log.dump();
    const auto lines = client.log.lines();
    const auto at = std::search(lines.begin(), lines.end(), expected.begin(), expected.end());
    EXPECT_NE(at, lines.end()) << client.log.dump();
}

TEST(ChannelsLocal, BodiesOfTwoGibibytesAreRefused)
{
    Client client(amqpUrl(freeLoopbackPort()));
    client.channels->add_out_channel("", "ex", "q", "key", {});
    const char byte = 0;
    // The size is checked before a byte is read.
    const size_t tooLarge = size_t(1) << 31;
    try {
        client.channels->publish("", &byte, tooLarge);
        FAIL() << "a body of 2 GiB was accepted";
    } catch (const std::runtime_error& e) {
        const auto chain = chainOf(e);
        ASSERT_EQ(chain.size(), 3u);
        EXPECT_EQ(chain[0], "async_amqp::channels_t::publish");
        EXPECT_EQ(chain[1], "async_amqp::detail::out_channel_t_::publish: ex:q");
    }
}

TEST(ChannelsLocal, DuplicateKeysKeepTheFirstChannelAndDestructionOrder)
{
    LogCapture log;
    {
        boost::asio::io_context io;
        async_amqp::channels_t channels(io, amqpUrl(freeLoopbackPort()), log.handler());
        auto& first = channels.add_in_channel("a", "e1", "q1", {});
        auto& again = channels.add_in_channel("a", "e2", "q2", {});
        EXPECT_EQ(&first, &again);
        EXPECT_EQ(first.name, "e1:q1");
        channels.add_out_channel("a", ":", "", "k", {});
    }
    const auto lines = log.lines();
    std::vector<std::string> texts;
    for (const auto& l : lines) {
        EXPECT_EQ(l.severity, severity_level_t::debug);
        texts.push_back(l.text);
    }
    const std::vector<std::string> expected{
        "async_amqp::channels_t::channels_t",
        "async_amqp::detail::channel_t_::channel_t_: e1:q1",
        "async_amqp::detail::channel_t_::channel_t_: e2:q2",
        "async_amqp::detail::channel_t_::~channel_t_: e2:q2",
        "async_amqp::detail::channel_t_::channel_t_: ::",
        "async_amqp::channels_t::~channels_t",
        "async_amqp::detail::channel_t_::~channel_t_: ::",
        "async_amqp::detail::channel_t_::~channel_t_: e1:q1",
    };
    EXPECT_EQ(texts, expected);
}

// An empty log callback: every line the set would log (the unknown key, the
// refused connection and its nested failure, the dropped publication) goes
// nowhere, and the set works as with a callback.
TEST(ChannelsLocal, WorksWithAnEmptyCallback)
{
    boost::asio::io_context io;
    std::optional<async_amqp::channels_t> channels(std::in_place, io, amqpUrl(freeLoopbackPort()), async_amqp::log_handler_t{});
    channels->add_out_channel("", "ex", "q", "key", {});
    EXPECT_FALSE(channels->publish("x", "a", 1));
    EXPECT_TRUE(channels->publish("", "a", 1));
    channels->open();
    // Runs the first attempt to its end: a refused connect and its close.
    for (int i = 0; i < 2000 && channels->connection.has_value(); ++i)
        io.run_one_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(channels->connection.has_value());
    io.stop();
    channels.reset();
}

// A peer that accepts and never answers: the close waits for the AMQP
// connection to open (to close it with the handshake) only as long as its
// bound allows, then cuts the socket; close() returns once the connection has
// ended, and nobody is told of an error.
TEST(ChannelsLocal, CloseOfAConnectionThatNeverOpensEndsAtTheBound)
{
    veltrona::test::SilentPeer peer;
    Client client(amqpUrl(static_cast<uint16_t>(peer.port())));
    client.channels->add_out_channel("", "ex", "q", "key", {});
    client.channels->open();
    client.start();
    // Connected: the protocol header goes out, nothing comes back.
    ASSERT_TRUE(pollUntil([&] { return peer.acceptedConnections() != 0; }, 20s, 1ms)) << "no connection came";
    ASSERT_EQ(peer.acceptedConnections(), 1);
    client.channels->close();
    EXPECT_EQ(client.log.countExact("async_amqp::channels_t::on_connection_closed_: Connection closed"), 1u)
        << client.log.dump();
    EXPECT_EQ(client.log.countPrefix("async_amqp::channels_t::on_connection_error_"), 0u) << client.log.dump();
}

TEST(ChannelsLocal, CloseOnAStoppedContextReturnsAtOnce)
{
    Client client(amqpUrl(freeLoopbackPort()));
    client.channels->open();
    client.io.stop();
    const auto before = std::chrono::steady_clock::now();
    client.channels->close();
    EXPECT_TRUE(client.channels->closed.load());
    // Not a speed check: the close must not wait for a context nobody runs.
    EXPECT_LT(std::chrono::steady_clock::now() - before, async_amqp::channels_t::close_wait);
}

}  // namespace
}  // namespace async_amqp_test
