// relaybus_plugin loaded by the plugin host against the local test broker,
// with cameras as a server drives them: a quiet camera beside a busy one
// whose alerts come ten times faster than its video shows them, one whose
// agent gets no video, and two whose alerts the video keeps up with. Before
// each camera had a share of the store, the busy and the offline camera
// filled it within half a minute; from then on the consumer waited for room
// and the quiet camera's alerts waited on the broker behind theirs, later
// and later (2.3 s more every second), or for good.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <broker_client.h>
#include <host_lines.h>
#include <process.h>
#include <waiting.h>
#include <veltrona/host/plugin_host.h>

#include "flow_support.h"

namespace {

using namespace std::chrono_literals;
using relaybus_test::Camera;
using relaybus_test::figures;
using relaybus_test::kFasterReason;
using relaybus_test::kNoVideoReason;
using relaybus_test::Publisher;
using relaybus_test::ShownAlerts;
using veltrona::host::PluginHost;
using veltrona::test::BrokerClient;
using veltrona::test::Clock;
using veltrona::test::pollUntil;
using veltrona::test::ResidentPeak;
using veltrona::test::secondsSince;

constexpr size_t MiB = 1024 * 1024;

// The store's bound before each camera had a share of it, when a full store
// paused the consumer; and each camera's share (alerts/include/veltrona/
// storage/drop_reports.h).
constexpr size_t kMaxStoredAlerts = 1000;
constexpr size_t kShare = 100;

const Camera kQuiet{"QUIET", "a0000000-0000-4000-8000-000000000001", 30, 0.5};
const Camera kBusy{"BUSY", "a0000000-0000-4000-8000-000000000002", 30, 30};
const Camera kOffline{"OFFLINE", "a0000000-0000-4000-8000-000000000003", 0, 5};
const Camera kSteady{"STEADY", "a0000000-0000-4000-8000-000000000004", 30, 2};
const Camera kSlow{"SLOW", "a0000000-0000-4000-8000-000000000005", 10, 0.5};
const std::vector<const Camera*> kCameras = {&kQuiet, &kBusy, &kOffline, &kSteady, &kSlow};

// Without the shares the store grew by what the cameras sent beyond what
// their video showed, (30 - 3) + 5 = 32 alerts a second: it was full after
// 1000 / 32 = 31 s, and the quiet camera's alerts were late from then on.
double secondsUntilTheStoreWasFull()
{
    double growth = 0;
    for (const Camera* camera: kCameras)
        growth += std::max(0.0, camera->alertsPerSecond - camera->shownPerSecond());
    return double(kMaxStoredAlerts) / growth;
}

// Alerts flow until two minutes after that moment, and a few seconds more.
const int kRunSeconds = int(std::ceil(secondsUntilTheStoreWasFull())) + 120 + 5;
// How late a quiet camera's alert may be shown: the agent looks on every
// tenth frame (a third of a second at 30 fps); the rest is room for a busy
// machine.
constexpr auto kMaxLatency = 2s;

class RelaybusFairness: public ::testing::Test
{
protected:
    void SetUp() override
    {
        queue = BrokerClient::uniqueName("relaybus_fairness_");
        // Bounded on the shared broker, whatever happens to the consumer.
        broker.declareQueue(queue, {{"x-max-length", 100'000}});
    }

    void TearDown() override
    {
        host.unload();
        broker.deleteQueue(queue);
    }

    BrokerClient broker;
    std::string queue;
    // Room for every alert of the run.
    ShownAlerts shown{size_t(kRunSeconds * 40 + 100)};
    PluginHost host{shown.sink()};
};

TEST_F(RelaybusFairness, AQuietCameraIsShownPromptlyBesideABusyAndAnOfflineCamera)
{
    std::cout << "[          ] alerts flow for " << kRunSeconds << " s; without the shares the store was full after "
              << secondsUntilTheStoreWasFull() << " s" << std::endl;
    host.load(RELAYBUS_PLUGIN_PATH);
    for (const Camera* camera: kCameras)
        host.addCamera(camera->id());
    host.applySettings({
        {"veltrona.relaybus.pluginEnabled", "true"},
        {"veltrona.relaybus.rabbitmqUrl", BrokerClient::url()},
        {"veltrona.relaybus.rabbitmqQueue", queue},
    });

    Publisher publisher(queue, kCameras);
    auto video = relaybus_test::startVideo(host, kCameras, (kRunSeconds + 300) * 30);

    // The consumer runs once the quiet camera's first alert is shown.
    publisher.publish(kQuiet);
    ASSERT_TRUE(pollUntil([&] { return shown.timesShown(0) == 1; }, 60s)) << "the plugin shows no alert";

    ResidentPeak resident;
    const auto start = Clock::now();
    ASSERT_TRUE(publisher.publishFor(kRunSeconds, std::chrono::seconds(kRunSeconds + 120)))
        << "the alerts were not published in time";
    std::cout << "[          ] alerts published for " << secondsSince(start) << " s" << std::endl;

    // The consumer takes what is left on the broker; the agents then show
    // what their cameras kept, fed as fast as they take frames (the offline
    // camera gets video at last).
    EXPECT_TRUE(pollUntil([&] { return broker.messageCount(queue) == 0; }, 60s))
        << broker.messageCount(queue) << " alerts left on the broker";
    video.reset();
    const std::vector<Publisher::Alert> published = publisher.alerts();
    std::map<const Camera*, std::vector<size_t>> of;
    for (size_t i = 1; i < published.size(); ++i)
        of[published[i].camera].push_back(i);
    // Every alert of the cameras whose video keeps up; the newest of those
    // whose does not.
    std::vector<size_t> expected;
    for (const Camera* camera: kCameras)
    {
        const std::vector<size_t>& indexes = of[camera];
        const bool keepsUp = camera->alertsPerSecond <= camera->shownPerSecond();
        expected.insert(expected.end(), keepsUp ? indexes.begin() : indexes.end() - long(kShare), indexes.end());
    }
    std::vector<std::string> ids;
    for (const Camera* camera: kCameras)
        ids.push_back(camera->id());
    const bool allShown = veltrona::test::feedUntil(host, ids,
        [&] { return std::all_of(expected.begin(), expected.end(), [&](size_t i) { return shown.timesShown(i) > 0; }); },
        Clock::now() + 120s);
    for (const std::string& id: ids)
        host.pushFrames(id, 100);  //< Whatever else the store held would come out now.
    EXPECT_TRUE(allShown) << "not every alert that should be shown was";

    // The quiet camera: every alert shown once, each within the latency.
    std::vector<double> quietLatency;
    size_t late = 0;
    for (const size_t i: of[&kQuiet])
    {
        EXPECT_EQ(shown.timesShown(i), 1U) << "quiet alert " << i;
        const auto at = shown.firstShown(i);
        if (!at)
            continue;
        const auto latency = *at - published[i].published;
        quietLatency.push_back(std::chrono::duration<double>(latency).count());
        if (latency > kMaxLatency && ++late <= 10)
        {
            ADD_FAILURE() << "quiet alert published at "
                          << std::chrono::duration<double>(published[i].published - start).count() << " s shown "
                          << quietLatency.back() << " s later";
        }
    }
    EXPECT_EQ(late, 0U) << "quiet alerts shown late";
    EXPECT_EQ(quietLatency.size(), of[&kQuiet].size());

    // The others: each alert shown at most once; those whose video keeps up
    // lose none; of those whose video does not, the newest are kept (the
    // offline camera's newest only, all of them shown at the end).
    std::map<const Camera*, size_t> shownOf;
    for (const Camera* camera: kCameras)
    {
        for (const size_t i: of[camera])
        {
            EXPECT_LE(shown.timesShown(i), 1U) << camera->name << " alert " << i;
            shownOf[camera] += shown.timesShown(i);
        }
    }
    EXPECT_EQ(shownOf[&kSteady], of[&kSteady].size());
    EXPECT_EQ(shownOf[&kSlow], of[&kSlow].size());
    EXPECT_EQ(shownOf[&kOffline], kShare);
    EXPECT_LT(shownOf[&kBusy], of[&kBusy].size() / 2);

    // One report for each camera that lost alerts, with the reason.
    const std::vector<std::string> reports = shown.diagnostics();
    const auto reportsOf = [&](const Camera& camera, const std::string& reason) {
        const std::regex report = relaybus_test::dropReport(camera.uuid, reason);
        return std::count_if(reports.begin(), reports.end(),
            [&](const std::string& text) { return std::regex_match(text, report); });
    };
    EXPECT_EQ(reportsOf(kBusy, kFasterReason), 1);
    EXPECT_EQ(reportsOf(kOffline, kNoVideoReason), 1);
    EXPECT_EQ(reports.size(), 2U);
    for (const std::string& report: reports)
        std::cout << "[          ] reported: " << report << std::endl;

    const size_t growth = resident.growth();
    std::cout << "[          ] quiet camera: " << quietLatency.size() << " alerts, latency " << figures(quietLatency)
              << std::endl;
    for (const Camera* camera: kCameras)
    {
        std::cout << "[          ] " << camera->name << ": " << of[camera].size() << " published, "
                  << shownOf[camera] << " shown, " << of[camera].size() - shownOf[camera] << " dropped" << std::endl;
    }
    std::cout << "[          ] resident growth: " << growth / 1024 << " KiB" << std::endl;
    // The shares hold some 200 records of about a kilobyte; the rest is
    // buffers of the connection and of the host. (The test is built in the
    // plain build only.)
    EXPECT_LT(growth, 16 * MiB);
}

} // namespace
