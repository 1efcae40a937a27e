// framecast_plugin loaded by the plugin host, publishing to a RabbitMQ node
// that this test starts for itself, while that node's memory alarm blocks its
// publishers: the broker stops reading from the plugin's connection and
// confirms nothing, and eight cameras go on sending 50 KB packets.
//
// The node is private (own name, ports, data and log directories, all on
// 127.0.0.1) so that its alarm touches nobody else; it is stopped in TearDown,
// whatever the test did.
#include <veltrona/host/plugin_host.h>

#include <broker_client.h>
#include <frame_messages.h>
#include <private_broker.h>
#include <process.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using veltrona::host::LineCollector;
using veltrona::host::packetPattern;
using veltrona::host::PluginHost;
using veltrona::test::BrokerClient;
using veltrona::test::frameMessage;
using veltrona::test::PrivateBroker;
using veltrona::test::ReceivedMessage;

namespace {

// What the publisher may hold unconfirmed (the plugin's bound).
constexpr size_t kMaxPendingBytes = 16u * 1024u * 1024u;
constexpr size_t kMaxPendingMessages = 1024;
// The frame store's capacity.
constexpr size_t kStoreCapacity = 10;

constexpr int kCameras = 8;
constexpr size_t kPacketSize = 50'000;
// Packets per camera while the alarm holds: about 7 s of video at 30 fps.
constexpr int kAlarmRounds = 200;
constexpr auto kPacketInterval = 33ms;

// Resident set size of this process in bytes (0 when unknown).
size_t residentBytes()
{
    const long kb = veltrona::test::residentKb();
    return kb > 0 ? size_t(kb) * 1024 : 0;
}

class FramecastAlarmTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NO_THROW(node.start()) << "the private RabbitMQ node did not start";
        client.emplace(node.host(), node.port(), PrivateBroker::vhost(), PrivateBroker::user(),
            PrivateBroker::password());
        client->declareExchange(exchange);
        client->declareQueue(queue);
        client->bind(queue, exchange, route);
        host.load(FRAMECAST_PLUGIN_PATH);
    }

    void TearDown() override
    {
        // The plugin goes first (it may still talk to the node), then the
        // node with its alarm and everything it stored.
        host.unload();
        client.reset();
        node.stop();
    }

    // rabbitmqctl on the node; fails the test when it does not succeed.
    void ctl(const std::vector<std::string>& arguments)
    {
        std::string output;
        ASSERT_EQ(node.ctl(arguments, &output), 0) << "rabbitmqctl " << arguments.front() << ": " << output;
    }

    bool memoryAlarmRaised() const
    {
        std::string output;
        return node.ctl({"eval", "rabbit_alarm:get_alarms()."}, &output) == 0
            && output.find("memory") != std::string::npos;
    }

    std::map<std::string, std::string> settings() const
    {
        return {
            {"veltrona.framecast.pluginEnabled", "true"},
            {"veltrona.framecast.rabbitmqUrl", node.url()},
            {"veltrona.framecast.rabbitmqExchange", exchange},
            {"veltrona.framecast.rabbitmqQueue", "alarm_unused_queue"},
            {"veltrona.framecast.rabbitmqRoute", route},
        };
    }

    static std::string cameraId(int camera) { return "{alarm-cam-" + std::to_string(camera) + "}"; }
    static std::string deviceId(int camera) { return "alarm-cam-" + std::to_string(camera); }

    // Pushes one packet to every camera.
    void pushRound()
    {
        for (int camera = 0; camera < kCameras; ++camera)
            ASSERT_EQ(host.pushPackets(cameraId(camera), 1, kPacketSize), 1);
    }

    size_t diagnosticEvents() const { return lines.countContaining("\"diagnosticEvent\""); }

    std::string allLines() const
    {
        std::string text;
        for (const std::string& line: lines.lines())
            text += line.substr(0, 300) + "\n";
        return text;
    }

    PrivateBroker node{"alarm"};
    std::optional<BrokerClient> client;
    const std::string exchange = "framecast_alarm_exchange";
    const std::string queue = "framecast_alarm_queue";
    const std::string route = "framecast_alarm_route";
    LineCollector lines;
    PluginHost host{lines.sink()};
};

// A received frame message: which camera (by index) and which packet.
struct Frame
{
    int camera = -1;
    int64_t counter = 0;
    size_t size = 0;
    bool intact = false;
};

TEST_F(FramecastAlarmTest, BlockedBrokerBoundsWhatThePublisherHoldsAndResumesInOrder)
{
    host.applySettings(settings());
    for (int camera = 0; camera < kCameras; ++camera)
        host.addCamera(cameraId(camera));

    const auto parse = [](const ReceivedMessage& message) {
        Frame frame;
        const auto header = veltrona::test::frameHeader(message.body);
        for (int camera = 0; header && camera < kCameras; ++camera)
        {
            if (header->deviceId == deviceId(camera))
            {
                frame.camera = camera;
                frame.counter = header->counter;
                frame.size = message.body.size();
                frame.intact = message.body
                    == frameMessage(deviceId(camera), frame.counter, packetPattern(frame.counter - 1, kPacketSize));
            }
        }
        return frame;
    };

    // The connection works: one packet of every camera arrives.
    pushRound();
    for (int i = 0; i < kCameras; ++i)
    {
        const auto message = client->get(queue, 30s);
        ASSERT_TRUE(message.has_value()) << "the first packets did not arrive";
        const Frame frame = parse(*message);
        EXPECT_TRUE(frame.intact);
        EXPECT_EQ(frame.counter, 1);
    }
    const size_t residentBefore = residentBytes();

    // The alarm: the node stops reading from publishing connections.
    ASSERT_NO_FATAL_FAILURE(ctl({"set_vm_memory_high_watermark", "0.0000001"}));
    bool alarmed = false;
    for (int attempt = 0; attempt < 10 && !(alarmed = memoryAlarmRaised()); ++attempt)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(alarmed) << "the node did not raise its memory alarm";

    // Video goes on at its own pace while the broker takes nothing.
    size_t residentPeak = residentBefore;
    for (int round = 0; round < kAlarmRounds; ++round)
    {
        pushRound();
        residentPeak = std::max(residentPeak, residentBytes());
        std::this_thread::sleep_for(kPacketInterval);  //< Pacing: 30 packets a second per camera.
    }
    const int64_t lastAlarmCounter = 1 + kAlarmRounds;

    // The store filled once the publisher held its bound: reported once.
    EXPECT_TRUE(lines.waitForCount("Data storage full!", 1, 10s));
    EXPECT_EQ(lines.countContaining("Data storage full!"), 1U);
    EXPECT_EQ(diagnosticEvents(), 1U) << allLines();

    // What the process grew by. Without the bound it would hold every packet
    // of the alarm (80 MB) about twice; with it, two copies of at most
    // 16 MiB plus a small constant. AddressSanitizer keeps freed memory in
    // quarantine and ThreadSanitizer keeps shadow memory and history, so the
    // figure says nothing there.
    const size_t growth = residentPeak > residentBefore ? residentPeak - residentBefore : 0;
    std::cout << "[          ] resident growth during the alarm: " << growth / 1024 << " KiB" << std::endl;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void) growth;
#else
    EXPECT_LT(growth, 2 * kMaxPendingBytes + 24u * 1024u * 1024u);
#endif

    // The alarm clears: the waiting messages go out in order, then new ones.
    ASSERT_NO_FATAL_FAILURE(ctl({"set_vm_memory_high_watermark", "0.4"}));

    std::vector<Frame> received;
    std::vector<bool> newOneArrived(kCameras, false);
    int camerasWithNewOnes = 0;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    for (int pass = 0; pass < 2000 && camerasWithNewOnes < kCameras; ++pass)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << received.size() << " messages received, new ones from " << camerasWithNewOnes << " cameras";
        // New packets keep coming; those refused while the store is still
        // full are lost like any refused packet.
        pushRound();
        for (int i = 0; i < 20; ++i)
        {
            const auto message = client->get(queue, i == 0 ? 50ms : 0ms);
            if (!message)
                break;
            const Frame frame = parse(*message);
            ASSERT_GE(frame.camera, 0) << "unexpected message of " << message->body.size() << " bytes";
            EXPECT_TRUE(frame.intact) << deviceId(frame.camera) << " #" << frame.counter;
            received.push_back(frame);
            if (frame.counter > lastAlarmCounter && !newOneArrived[(size_t) frame.camera])
            {
                newOneArrived[(size_t) frame.camera] = true;
                ++camerasWithNewOnes;
            }
        }
    }

    // One store, one channel: the messages leave in the order in which the
    // packets were pushed, round by round and camera by camera.
    for (size_t i = 1; i < received.size(); ++i)
    {
        const auto before = std::make_pair(received[i - 1].counter, received[i - 1].camera);
        const auto after = std::make_pair(received[i].counter, received[i].camera);
        ASSERT_LT(before, after) << "message " << i << " out of order";
    }

    // The messages of the alarm: what the publisher held unconfirmed (its
    // bound, give or take the few the broker took in before it blocked the
    // connection) and the ten that waited in the store.
    size_t alarmMessages = 0;
    size_t alarmBytes = 0;
    for (const Frame& frame: received)
    {
        if (frame.counter <= lastAlarmCounter)
        {
            ++alarmMessages;
            alarmBytes += frame.size;
        }
    }
    std::cout << "[          ] messages of the alarm delivered afterwards: " << alarmMessages << " ("
              << alarmBytes / 1024 << " KiB)" << std::endl;
    EXPECT_GE(alarmMessages, kStoreCapacity);
    EXPECT_LE(alarmMessages, kMaxPendingMessages + kStoreCapacity + 1);
    const size_t messageSize = frameMessage(deviceId(0), 1, std::string(kPacketSize, 'x')).size();
    EXPECT_LE(alarmBytes, kMaxPendingBytes + (kStoreCapacity + 1) * messageSize + 4u * 1024u * 1024u);
    // Far fewer than were pushed: the rest was refused by the full store.
    EXPECT_LT(alarmMessages, size_t(kCameras) * kAlarmRounds / 2);
    EXPECT_EQ(lines.countContaining("Data storage full!"), 1U);
}

} // namespace
