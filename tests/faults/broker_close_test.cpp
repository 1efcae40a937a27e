// Settings updates and switch-offs end the AMQP plugins' connections the way
// the broker expects a client to leave: the AMQP close handshake, then the
// end of the socket, after what was handed over (acknowledgements,
// publications) has gone out. The private node's own log must show a clean
// close for every connection accepted while a plugin ran (none "client
// unexpectedly closed TCP connection"), and a switched-off plugin must leave
// no connection behind.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <broker_client.h>
#include <veltrona/host/plugin_host.h>

#include "fault_support.h"

namespace veltrona::faults {
namespace {

using host::LineCollector;
using host::PluginHost;
using test::BrokerClient;
using test::isOfType;
using test::parseLine;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

constexpr char kAlertCamera[] = "{3c9e1f52-7a4b-4d8e-b1c2-6f5a4e3d2c1b}";
constexpr char kAlertCameraUuid[] = "3c9e1f52-7a4b-4d8e-b1c2-6f5a4e3d2c1b";
constexpr char kVideoCamera[] = "{cam-close}";
constexpr int kSettingsUpdates = 3;
// What the AMQP plugins call themselves in their connection properties.
constexpr char kPluginProduct[] = "veltrona amqp";

// One connection as the node's log tells it.
struct LoggedConnection
{
    std::string accepted;  // the "accepting AMQP connection" line
    std::string closing;   // the "closing AMQP connection" line; empty while open
    bool unexpected = false;  // followed by "client unexpectedly closed TCP connection"
};

// The Erlang process id that a log line names after `marker` ("<0.1905.0>").
std::string pidAfter(const std::string& line, const std::string& marker)
{
    const size_t at = line.find(marker);
    if (at == std::string::npos)
        return {};
    const size_t open = line.find('<', at + marker.size());
    const size_t close = open == std::string::npos ? std::string::npos : line.find('>', open);
    return close == std::string::npos ? std::string() : line.substr(open, close - open + 1);
}

// The connections that the log accepted after the byte offset `from`, by pid.
std::map<std::string, LoggedConnection> connectionsInLog(const std::string& log, size_t from)
{
    std::map<std::string, LoggedConnection> connections;
    std::istringstream lines(log.substr(std::min(from, log.size())));
    std::string lastClosing;
    for (std::string line; std::getline(lines, line);)
    {
        if (const std::string pid = pidAfter(line, "accepting AMQP connection "); !pid.empty())
        {
            connections[pid].accepted = line;
            continue;
        }
        if (const std::string pid = pidAfter(line, "closing AMQP connection "); !pid.empty())
        {
            if (connections.count(pid) != 0)
                connections[pid].closing = line;
            lastClosing = pid;
            continue;
        }
        // The reason of a closing line that ends in ":" follows on a line of
        // its own.
        if (line.find("client unexpectedly closed TCP connection") != std::string::npos && !lastClosing.empty()
            && connections.count(lastClosing) != 0)
        {
            connections[lastClosing].unexpected = true;
        }
    }
    return connections;
}

// The lines of the log that tell of connections.
std::string connectionLines(const std::string& log)
{
    std::istringstream lines(log);
    std::string result;
    for (std::string line; std::getline(lines, line);)
    {
        if (line.find("AMQP connection") != std::string::npos || line.find("closed TCP connection") != std::string::npos)
            result += line + "\n";
    }
    return result;
}

// A clean close is logged at info level, with the connection's vhost and
// user and no reason after it.
bool closedCleanly(const LoggedConnection& connection)
{
    const std::string& line = connection.closing;
    return !line.empty() && !connection.unexpected && line.find("[info]") != std::string::npos
        && line.back() == ')';
}

class BrokerCloses: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker().running()) << "the private broker did not start";
        logFrom = broker().log().size();
        // Both libraries in every test, always in this order, as the other
        // fault programs do: one library unloaded and the other loaded in
        // its place within one process confuses LeakSanitizer's view of the
        // main thread's thread-local storage at exit.
        relaybus.load(RELAYBUS_PLUGIN_PATH);
        framecast.load(FRAMECAST_PLUGIN_PATH);
    }

    void TearDown() override
    {
        stopLoad();
        relaybus.unload();
        framecast.unload();
    }

    static test::PrivateBroker& broker() { return BrokerEnvironment::broker(); }

    void stopLoad() { load.clear(); }

    // The plugins' connections that the node lists now (rabbitmqctl).
    int pluginConnectionsListed()
    {
        std::string output;
        const int status = broker().ctl({"list_connections", "pid", "client_properties"}, &output);
        EXPECT_EQ(status, 0) << output;
        if (status != 0)
            return -1;
        int count = 0;
        for (size_t at = output.find(kPluginProduct); at != std::string::npos;
             at = output.find(kPluginProduct, at + 1))
        {
            ++count;
        }
        return count;
    }

    // Every connection accepted since the test began, once each of them has
    // a closing line; fails the test when that does not come within 30 s.
    std::map<std::string, LoggedConnection> closedConnections()
    {
        std::map<std::string, LoggedConnection> connections;
        const bool allClosed = test::pollUntil(
            [&] {
                connections = connectionsInLog(broker().log(), logFrom);
                return std::all_of(connections.begin(), connections.end(),
                    [](const auto& entry) { return !entry.second.closing.empty(); });
            },
            30s, 10ms);
        EXPECT_TRUE(allClosed) << "a connection has no closing line in the node's log after 30 s";
        return connections;
    }

    // At least `opened` connections were accepted, and each of them closed
    // cleanly.
    void expectCleanCloses(size_t opened)
    {
        const auto connections = closedConnections();
        EXPECT_GE(connections.size(), opened);
        std::printf("%zu connections accepted and closed; the last one:\n  %s\n  %s\n", connections.size(),
            connections.empty() ? "" : connections.rbegin()->second.accepted.c_str(),
            connections.empty() ? "" : connections.rbegin()->second.closing.c_str());
        for (const auto& [pid, connection]: connections)
        {
            EXPECT_TRUE(closedCleanly(connection))
                << pid << " was not closed cleanly:\n  " << connection.accepted << "\n  "
                << (connection.closing.empty() ? "(no closing line)" : connection.closing)
                << (connection.unexpected ? "\n  client unexpectedly closed TCP connection" : "");
        }
        const std::string log = broker().log();
        EXPECT_EQ(log.find("client unexpectedly closed TCP connection", logFrom), std::string::npos)
            << connectionLines(log.substr(std::min(logFrom, log.size())));
    }

    // framecast_plugin publishing to an exchange of its own on the node, with
    // the video camera added; returns the queue bound to the exchange.
    std::string startFramecast()
    {
        const std::string exchange = BrokerClient::uniqueName("close_video_exchange_");
        const std::string videoQueue = BrokerClient::uniqueName("close_video_");
        broker().declareDurableExchange(exchange);
        broker().declareDurableQueue(videoQueue);
        broker().client()->bind(videoQueue, exchange, "video");
        framecastSettings = {
            {"veltrona.framecast.pluginEnabled", "true"},
            {"veltrona.framecast.rabbitmqUrl", broker().url()},
            {"veltrona.framecast.rabbitmqExchange", exchange},
            {"veltrona.framecast.rabbitmqQueue", "unused"},
            {"veltrona.framecast.rabbitmqRoute", "video"},
        };
        framecast.applySettings(framecastSettings);
        framecast.addCamera(kVideoCamera);
        return videoQueue;
    }

    size_t logFrom = 0;
    std::map<std::string, std::string> framecastSettings;
    LineCollector relaybusLines;
    PluginHost relaybus{relaybusLines.sink()};
    LineCollector framecastLines;
    PluginHost framecast{framecastLines.sink()};
    std::atomic<int64_t> packetsPushed{0};
    // Frames or packets at their rate, on threads of their own; stopped
    // first.
    std::vector<std::unique_ptr<test::Ticker>> load;
};

// The object packets' alert times (milliseconds), each as often as it was
// shown.
std::map<int64_t, int> shownAlerts(const std::vector<std::string>& lines)
{
    std::map<int64_t, int> shown;
    for (const auto& line: lines)
    {
        if (!isOfType(line, "objectPacket"))
            continue;
        const auto document = parseLine(line);
        if (document.IsObject() && document.HasMember("timestampUs") && document["timestampUs"].IsInt64())
            ++shown[document["timestampUs"].GetInt64() / 1000];
    }
    return shown;
}

TEST_F(BrokerCloses, RelaybusEndsEachConnectionCleanlyAndShowsEachAlertOnce)
{
    const std::string queue = BrokerClient::uniqueName("close_alerts_");
    broker().declareDurableQueue(queue);
    const std::map<std::string, std::string> enabled = {
        {"veltrona.relaybus.pluginEnabled", "true"},
        {"veltrona.relaybus.rabbitmqUrl", broker().url()},
        {"veltrona.relaybus.rabbitmqQueue", queue},
    };
    relaybus.applySettings(enabled);
    relaybus.addCamera(kAlertCamera);

    // Alerts flow all along, each with a time of its own, and frames take
    // them out of the store faster than they come.
    std::atomic<int64_t> published{0};
    std::unique_ptr<BrokerClient> alertClient = broker().client();
    auto alerts = std::make_unique<test::Ticker>(50ms, [&](long i) {
        alertClient->publish("", queue, test::alertDocument(kAlertCameraUuid, i + 1));
        published = i + 1;
    }, 1200);
    load.push_back(std::make_unique<test::Ticker>(5ms, [this](long) { relaybus.pushFrames(kAlertCamera, 1); },
        200 * 600));

    for (int update = 0; update <= kSettingsUpdates; ++update)
    {
        // The consumer of this round shows alerts published after it began.
        const int64_t after = published;
        const bool shownAfter = relaybusLines.waitFor(
            [&](const auto& lines) {
                const auto shown = shownAlerts(lines);
                return !shown.empty() && shown.rbegin()->first > after + 2;
            },
            30s);
        if (!shownAfter)
        {
            alerts.reset();
            alertClient.reset();
            FAIL() << "no alert shown after settings update " << update;
        }
        if (update < kSettingsUpdates)
        {
            auto settings = enabled;
            settings["veltrona.relaybus.durationEventSec"] = std::to_string(3 + update);
            relaybus.applySettings(settings);
        }
    }
    // The listing shows the plugin's connection while it runs.
    EXPECT_EQ(pluginConnectionsListed(), 1);
    relaybus.applySettings({{"veltrona.relaybus.pluginEnabled", "false"}});
    alerts.reset();
    alertClient.reset();  //< Its connection closes with it.
    EXPECT_EQ(pluginConnectionsListed(), 0) << "a switched-off relaybus leaves a connection";
    expectCleanCloses(kSettingsUpdates + 1);

    // Switched on again, it shows the rest: every alert once.
    stopLoad();
    const int64_t total = published;
    relaybus.applySettings(enabled);
    const bool allShown = test::feedUntil(relaybus, kAlertCamera, relaybusLines,
        [&](const auto& lines) { return (int64_t) shownAlerts(lines).size() >= total; }, Clock::now() + 60s);
    relaybus.pushFrames(kAlertCamera, 100);  //< Whatever else is stored would come out now.
    const auto shown = shownAlerts(relaybusLines.lines());
    EXPECT_TRUE(allShown) << shown.size() << " of " << total << " alerts shown";
    for (const auto& [time, count]: shown)
        EXPECT_EQ(count, 1) << "alert " << time << " shown " << count << " times";
    EXPECT_TRUE(diagnostics(relaybusLines).empty()) << diagnostics(relaybusLines).front();
}

TEST_F(BrokerCloses, FramecastEndsEachConnectionCleanlyAndLeavesNoneWhenSwitchedOff)
{
    const std::string videoQueue = startFramecast();
    const auto enabled = framecastSettings;

    load.push_back(std::make_unique<test::Ticker>(33ms,
        [this](long) { packetsPushed += framecast.pushPackets(kVideoCamera, 1, 200); }, 30 * 600));
    for (int update = 0; update <= kSettingsUpdates; ++update)
    {
        ASSERT_TRUE(videoArrives(videoQueue, packetsPushed, Clock::now() + 30s))
            << "no packet arrives after settings update " << update;
        if (update < kSettingsUpdates)
            framecast.applySettings(enabled);
    }
    EXPECT_EQ(pluginConnectionsListed(), 1);
    framecast.applySettings({{"veltrona.framecast.pluginEnabled", "false"}});
    stopLoad();
    EXPECT_EQ(pluginConnectionsListed(), 0) << "a switched-off framecast leaves a connection";
    expectCleanCloses(kSettingsUpdates + 1);
}

// Packets handed to the publisher just before a settings update go out all
// the same: a few packets, then at once a restart, round after round; every
// packet arrives once, in order.
TEST_F(BrokerCloses, FramecastSendsWhatItTookBeforeEachRestart)
{
    const std::string videoQueue = startFramecast();
    const auto enabled = framecastSettings;

    constexpr int kRounds = 8;
    constexpr int kPerRound = 5;  //< Fewer than the store holds: nothing is refused.
    auto client = broker().client();
    std::vector<int64_t> received;
    for (int round = 0; round < kRounds; ++round)
    {
        ASSERT_EQ(framecast.pushPackets(kVideoCamera, kPerRound, 300), kPerRound);
        framecast.applySettings(enabled);
        for (const test::ReceivedMessage& message: client->receive(videoQueue, kPerRound, 30s))
            received.push_back(frameCounter(message.body));
        ASSERT_EQ((int) received.size(), (round + 1) * kPerRound) << "round " << round;
    }
    std::vector<int64_t> expected;
    for (int counter = 1; counter <= kRounds * kPerRound; ++counter)
        expected.push_back(counter);
    EXPECT_EQ(received, expected);
    EXPECT_FALSE(client->get(videoQueue, 200ms).has_value());
    EXPECT_TRUE(diagnostics(framecastLines).empty()) << diagnostics(framecastLines).front();
    framecast.applySettings({{"veltrona.framecast.pluginEnabled", "false"}});
    client.reset();
    expectCleanCloses(kRounds + 1);
}

} // namespace
} // namespace veltrona::faults
