// framecast_plugin loaded by the plugin host, publishing to the local test
// broker; what arrives is read by an independent client.
#include <veltrona/host/plugin_host.h>

#include <broker_client.h>
#include <frame_messages.h>
#include <net.h>
#include <silent_peer.h>
#include <stderr_capture.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using veltrona::host::LineCollector;
using veltrona::host::packetPattern;
using veltrona::host::PluginHost;
using veltrona::test::BrokerClient;
using veltrona::test::frameCounter;
using veltrona::test::frameMessage;
using veltrona::test::ReceivedMessage;
using veltrona::test::SilentPeer;

namespace {

// How long the publisher holds packets back for its first connection to get
// ready (the plugin's bound).
constexpr auto kFirstConnectionWait = 5s;

class FramecastBrokerTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        client.declareExchange(exchange);
        client.declareQueue(queue);
        client.bind(queue, exchange, route);
        host.load(FRAMECAST_PLUGIN_PATH);
    }

    void TearDown() override
    {
        host.unload();
        client.deleteQueue(queue);
        client.deleteExchange(exchange);
    }

    std::map<std::string, std::string> settings(bool enabled, const std::string& url = BrokerClient::url()) const
    {
        return {
            {"veltrona.framecast.pluginEnabled", enabled ? "true" : "false"},
            {"veltrona.framecast.rabbitmqUrl", url},
            {"veltrona.framecast.rabbitmqExchange", exchange},
            {"veltrona.framecast.rabbitmqQueue", settingsQueue},
            {"veltrona.framecast.rabbitmqRoute", route},
        };
    }

    // The next n messages of the queue (fewer when the deadline passes).
    std::vector<ReceivedMessage> receive(size_t n) { return client.receive(queue, n, 30s); }

    // Checks the envelope of every message; returns the bodies.
    std::vector<std::string> bodies(const std::vector<ReceivedMessage>& messages) const
    {
        std::vector<std::string> result;
        for (const ReceivedMessage& message: messages)
        {
            EXPECT_EQ(message.exchange, exchange);
            EXPECT_EQ(message.routingKey, route);
            EXPECT_EQ(message.propertyFlags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG);
            EXPECT_EQ(message.contentType, "application/octet-stream");
            EXPECT_EQ(message.contentEncoding, "8bit");
            result.push_back(message.body);
        }
        return result;
    }

    size_t diagnosticEvents() const { return lines.countContaining("\"diagnosticEvent\""); }

    BrokerClient client;
    const std::string exchange = BrokerClient::uniqueName("framecast_exchange_");
    const std::string queue = BrokerClient::uniqueName("framecast_queue_");
    const std::string route = BrokerClient::uniqueName("framecast_route_");
    // Only names the channel in the plugin's log lines; never declared.
    const std::string settingsQueue = BrokerClient::uniqueName("framecast_unused_queue_");
    LineCollector lines;
    PluginHost host{lines.sink()};
};

// Packets of two cameras arrive byte for byte, in order per camera, with the
// two envelope properties and no other.
TEST_F(FramecastBrokerTest, PacketsOfTwoCamerasArriveByteExact)
{
    host.applySettings(settings(true));
    host.addCamera("{cam-a}");
    host.addCamera("{cam-b}");

    const std::vector<std::string> payloadsB = {
        "", std::string("#\0#\xff", 4), packetPattern(7, 50'000), "plain", std::string(1, '\0')};
    std::vector<std::string> expectedA, expectedB, received;
    int counterA = 0, counterB = 0;
    for (int round = 0; round < 3; ++round)
    {
        // At most ten messages at a time: the store holds ten.
        ASSERT_EQ(host.pushPackets("{cam-a}", 5, 1000 + round * 20'000), 5);
        for (int i = 0; i < 5; ++i)
        {
            expectedA.push_back(frameMessage("cam-a", counterA + 1, packetPattern(counterA, 1000 + round * 20'000)));
            ++counterA;
        }
        for (const std::string& payload: payloadsB)
        {
            ASSERT_TRUE(host.pushPacket("{cam-b}", payload));
            expectedB.push_back(frameMessage("cam-b", ++counterB, payload));
        }
        const auto messages = receive(10);
        ASSERT_EQ(messages.size(), 10U) << "round " << round;
        for (const std::string& body: bodies(messages))
            received.push_back(body);
    }

    std::vector<std::string> receivedA, receivedB;
    for (const std::string& body: received)
        (body.rfind("cam-a#", 0) == 0 ? receivedA : receivedB).push_back(body);
    EXPECT_TRUE(receivedA == expectedA) << "camera a: its messages differ or are out of order";
    EXPECT_TRUE(receivedB == expectedB) << "camera b: its messages differ or are out of order";
    EXPECT_EQ(diagnosticEvents(), 0U) << lines.lines().front();
    EXPECT_FALSE(client.queueExists(settingsQueue));
    EXPECT_FALSE(client.get(queue, 200ms).has_value());
}

// With no publisher the eleventh packet fills the store: one diagnostic event,
// and nothing more for the packets after it.
TEST_F(FramecastBrokerTest, DisabledPluginReportsTheFullStoreOnce)
{
    host.applySettings(settings(false));
    host.addCamera("{cam}");
    EXPECT_EQ(host.pushPackets("{cam}", 10, 100), 10);
    EXPECT_EQ(lines.count(), 0U);
    EXPECT_EQ(host.pushPackets("{cam}", 1, 100), 1);
    ASSERT_EQ(lines.count(), 1U);
    rapidjson::Document event;
    event.Parse(lines.lines()[0].c_str());
    ASSERT_FALSE(event.HasParseError());
    EXPECT_STREQ(event["type"].GetString(), "diagnosticEvent");
    EXPECT_STREQ(event["source"].GetString(), "engine");
    EXPECT_STREQ(event["level"].GetString(), "error");
    EXPECT_STREQ(event["caption"].GetString(), "Error");
    EXPECT_STREQ(event["description"].GetString(), "Data storage full!");

    EXPECT_EQ(host.pushPackets("{cam}", 20, 100), 20);
    EXPECT_EQ(lines.count(), 1U);
    EXPECT_EQ(client.messageCount(queue), 0U);
}

// The client drops what it cannot send: the store never fills and nothing is
// reported, while packets come at a video rate.
TEST_F(FramecastBrokerTest, UnreachableBrokerIsNotReported)
{
    host.applySettings(settings(true, BrokerClient::url(veltrona::test::freeLoopbackPort())));
    host.addCamera("{cam}");
    for (int i = 0; i < 100; ++i)
    {
        EXPECT_EQ(host.pushPackets("{cam}", 1, 1000), 1);
        std::this_thread::sleep_for(30ms);  //< Pacing: about 30 packets a second.
    }
    EXPECT_EQ(lines.count(), 0U) << lines.lines().front();
}

// A broker that never gets ready (a peer that accepts and says nothing, an
// amqps URL, which the client does not speak) is, after the publisher's wait
// for it, one more unreachable broker: the store keeps draining and "Data
// storage full!" is not reported, neither during the wait nor after it, for
// one camera or eight at 30 frames a second. An amqps URL is told to the user,
// once.
struct NeverReadyCase
{
    const char* name;
    bool tls;
    int cameras;
};

class FramecastNeverReadyBroker: public FramecastBrokerTest, public ::testing::WithParamInterface<NeverReadyCase> {};

TEST_P(FramecastNeverReadyBroker, DrainsTheStoreWithoutAFalseFullStoreReport)
{
    SilentPeer peer;
    const std::string url = std::string(GetParam().tls ? "amqps" : "amqp") + "://veltrona:relay@127.0.0.1:"
        + std::to_string(peer.port()) + "/veltro";
    host.applySettings(settings(true, url));
    std::vector<std::string> cameras;
    for (int camera = 0; camera < GetParam().cameras; ++camera)
    {
        cameras.push_back("{silent-cam-" + std::to_string(camera) + "}");
        host.addCamera(cameras.back());
    }

    // The cameras' packets come one after the other, spread over each frame
    // period, as from cameras of their own; a step that this thread missed
    // (a busy machine) is skipped, not made up in a burst.
    const auto duration = kFirstConnectionWait + 3s;
    const auto period = std::chrono::duration_cast<std::chrono::microseconds>(33ms);
    const auto step = period / (int) cameras.size();
    const auto end = std::chrono::steady_clock::now() + duration;
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 30 * 60 && std::chrono::steady_clock::now() < end; ++tick)
    {
        for (const std::string& camera: cameras)
        {
            host.pushPackets(camera, 1, 1000);
            next += step;
            const auto now = std::chrono::steady_clock::now();
            if (next < now)
                next = now + step;
            std::this_thread::sleep_until(next);  //< Pacing: the video rate.
        }
    }

    EXPECT_EQ(lines.countContaining("Data storage full!"), 0U) << lines.lines().front();
    std::vector<std::string> reports;
    for (const std::string& line: lines.lines())
    {
        rapidjson::Document event;
        event.Parse(line.c_str());
        if (!event.HasParseError() && event.IsObject() && event.HasMember("description"))
            reports.emplace_back(event["description"].GetString());
    }
    if (GetParam().tls)
    {
        const std::string masked = "amqps://veltrona:****@127.0.0.1:" + std::to_string(peer.port()) + "/veltro";
        EXPECT_EQ(reports, std::vector<std::string>{"Cannot start publishing to RabbitMQ at " + masked
            + ": TLS connections (amqps://) are not supported, use an amqp:// URL"});
    }
    else
    {
        EXPECT_TRUE(reports.empty()) << reports.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Brokers, FramecastNeverReadyBroker, ::testing::Values(
    NeverReadyCase{"SilentPeerOneCamera", false, 1},
    NeverReadyCase{"SilentPeerEightCameras", false, 8},
    NeverReadyCase{"AmqpsOneCamera", true, 1},
    NeverReadyCase{"AmqpsEightCameras", true, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// A password typed into the URL reaches no log line and no diagnostic event,
// whatever is wrong with the URL.
TEST_F(FramecastBrokerTest, APasswordIsShownInNoLogLineAndNoEvent)
{
    const std::string secret = "s3cr3tPW";
    veltrona::test::StderrCapture log;
    for (const std::string& url: {"amqp://veltrona:" + secret, "amqp://veltrona:" + secret + "/veltro",
             "amqps://veltrona:" + secret + "@127.0.0.1:" + std::to_string(veltrona::test::freeLoopbackPort()) + "/veltro",
             "http://veltrona:" + secret + "@127.0.0.1/veltro"})
    {
        host.applySettings(settings(true, url));
    }
    host.applySettings(settings(false));

    std::vector<std::string> reports;
    for (const std::string& line: lines.lines())
    {
        rapidjson::Document event;
        event.Parse(line.c_str());
        ASSERT_FALSE(event.HasParseError()) << line;
        reports.emplace_back(event["description"].GetString());
    }
    // The second URL gives the same text as the first: a repeat, suppressed.
    ASSERT_EQ(reports.size(), 3U);
    EXPECT_EQ(reports[0], "Invalid RabbitMQ URL: Invalid url \"amqp://veltrona:****\" ");
    EXPECT_EQ(reports[1].rfind("Cannot start publishing to RabbitMQ at amqps://veltrona:****@127.0.0.1:", 0), 0U)
        << reports[1];
    EXPECT_EQ(reports[2].rfind("Cannot start publishing to RabbitMQ at http://veltrona:****@127.0.0.1/veltro: ", 0),
        0U) << reports[2];
    for (const std::string& report: reports)
        EXPECT_EQ(report.find(secret), std::string::npos) << report;
    const std::string printed = log.text();
    EXPECT_NE(printed.find("error>" + reports[0]), std::string::npos) << printed;  //< The log is captured.
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
}

// A settings change restarts the publisher; the messages that waited in the
// store meanwhile go out first, in order, then the new ones.
TEST_F(FramecastBrokerTest, RestartSendsTheWaitingMessagesFirst)
{
    host.applySettings(settings(true));
    host.addCamera("{cam}");
    ASSERT_EQ(host.pushPackets("{cam}", 1, 500), 1);
    ASSERT_EQ(bodies(receive(1)), std::vector<std::string>{frameMessage("cam", 1, packetPattern(0, 500))});

    host.applySettings(settings(false));
    ASSERT_EQ(host.pushPackets("{cam}", 10, 500), 10);
    host.applySettings(settings(true));

    std::vector<std::string> expected;
    for (int counter = 2; counter <= 11; ++counter)
        expected.push_back(frameMessage("cam", counter, packetPattern(counter - 1, 500)));
    EXPECT_TRUE(bodies(receive(10)) == expected) << "the waiting messages were lost or reordered";

    ASSERT_EQ(host.pushPackets("{cam}", 3, 500), 3);
    expected.clear();
    for (int counter = 12; counter <= 14; ++counter)
        expected.push_back(frameMessage("cam", counter, packetPattern(counter - 1, 500)));
    EXPECT_TRUE(bodies(receive(3)) == expected);
    EXPECT_EQ(diagnosticEvents(), 0U);
}

// Settings updates stop and replace the publisher while two cameras feed
// packets from threads of their own (the full store is reported from both):
// what arrives keeps each camera's order and holds nothing twice, and the
// last publisher still delivers.
TEST_F(FramecastBrokerTest, SettingsUpdatesWhilePacketsFlowKeepEachCamerasOrder)
{
    const std::vector<std::string> cameras = {"{cam-a}", "{cam-b}"};
    host.applySettings(settings(true));
    for (const std::string& camera: cameras)
        host.addCamera(camera);

    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (const std::string& camera: cameras)
    {
        producers.emplace_back([&, camera] {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            for (int i = 0; i < 2'000'000 && !done && std::chrono::steady_clock::now() < deadline; ++i)
                host.pushPackets(camera, 1, 300);
        });
    }
    for (int i = 0; i < 8; ++i)
        host.applySettings(settings(i % 4 != 3));
    // The last publisher delivers while the producers still push, so that
    // each camera's order is judged on packets of its producer as well.
    host.applySettings(settings(true));
    std::map<std::string, std::vector<int64_t>> counters;
    std::map<std::string, bool> markerSeen;
    const auto take = [&](const ReceivedMessage& message) {
        const std::string id = message.body.substr(0, message.body.find('#'));
        counters[id].push_back(frameCounter(message.body));
        if (message.body.size() >= 7 && message.body.substr(message.body.size() - 7) == "#marker")
            markerSeen[id] = true;
    };
    const auto flowing = std::chrono::steady_clock::now() + 30s;
    while (counters.size() < cameras.size() && std::chrono::steady_clock::now() < flowing)
    {
        if (const auto message = client.get(queue, 300ms))
            take(*message);
    }
    done = true;
    for (std::thread& producer: producers)
        producer.join();
    ASSERT_EQ(counters.size(), cameras.size()) << "the last publisher delivers nothing of a producer";

    // Each round offers one marker per camera whose marker has not come yet,
    // then takes what the queue holds; the store may be full at first.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round)
    {
        bool pending = false;
        for (const std::string& camera: cameras)
        {
            const std::string id = camera.substr(1, camera.size() - 2);
            if (!markerSeen[id])
            {
                pending = true;
                host.pushPacket(camera, "marker");
            }
        }
        if (!pending)
            break;
        while (const auto message = client.get(queue, 300ms))
            take(*message);
    }
    for (const std::string& camera: cameras)
    {
        const std::string id = camera.substr(1, camera.size() - 2);
        EXPECT_TRUE(markerSeen[id]) << id;
        const std::vector<int64_t>& seen = counters[id];
        EXPECT_GE(seen.size(), 2U) << id << ": the marker alone";
        for (size_t i = 1; i < seen.size(); ++i)
            ASSERT_LT(seen[i - 1], seen[i]) << id << ": reordered or repeated at message " << i;
    }
}

} // namespace
