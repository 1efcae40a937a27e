// relaybus_plugin started while a large backlog of alerts waits on its queue,
// on a RabbitMQ node of the test's own, while ten other cameras' alerts
// arrive live. The plugin takes the backlog as it takes live alerts: at once,
// each of its cameras keeping its newest 100 and the rest told once per
// camera, its memory bounded; the live alerts are shown within seconds of
// the backlog's consumption, and a settings update in the middle loses none
// of them and shows none twice. Before the bound, the
// plugin kept the whole backlog in memory (172,361 alerts and 100 MB within
// 30 s out of 300,000); with the store's bound alone, it took 1000 and left
// the rest on the broker until the agents had shown them, and every live
// alert waited behind the backlog, minutes late.
//
// VELTRONA_BACKLOG_ALERTS sets the size of the backlog (default 100,000).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <broker_client.h>
#include <host_lines.h>
#include <private_broker.h>
#include <process.h>
#include <waiting.h>
#include <veltrona/host/plugin_host.h>

#include "flow_support.h"

namespace {

using namespace std::chrono_literals;
using relaybus_test::alertJson;
using relaybus_test::cameraIds;
using relaybus_test::cameraUuid;
using relaybus_test::ShownAlerts;
using veltrona::host::PluginHost;
using veltrona::test::Clock;
using veltrona::test::pollUntil;
using veltrona::test::PrivateBroker;
using veltrona::test::ResidentPeak;
using veltrona::test::secondsSince;
using veltrona::test::Ticker;

// Cameras 0 to 19 have the backlog, the last two of them without video;
// cameras 20 to 29 get one live alert every 2 s each.
constexpr size_t kBacklogCameras = 20;
constexpr size_t kWithoutVideo = 2;
constexpr size_t kLiveCameras = 10;
constexpr size_t kCameras = kBacklogCameras + kLiveCameras;
// The plugin keeps each camera's newest 100 waiting alerts.
constexpr size_t kShare = 100;
constexpr auto kLiveFor = 75s;
constexpr auto kLivePeriod = 2s;
// Live alerts published from then on are judged by how late they are shown:
// 30 s after the start, or 5 s after the backlog was taken where that is
// later. The queue hands the live alerts out behind the backlog, which the
// broker hands out one at a time (the consumer's prefetch): 100,000 take
// some 20 s on a quiet machine, longer on a busy one, whoever consumes them.
constexpr auto kJudgedFrom = 30s;
constexpr auto kJudgedAfterTaken = 5s;
constexpr auto kMaxLatency = 2s;
constexpr size_t MiB = 1024 * 1024;

PrivateBroker& node()
{
    static PrivateBroker broker("backlog");
    return broker;
}

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new veltrona::test::PrivateBrokerEnvironment(node(), 60));

size_t backlogSize()
{
    const char* text = std::getenv("VELTRONA_BACKLOG_ALERTS");
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 0 ? size_t(value) : 100'000;
}

bool hasVideo(size_t camera)
{
    return camera < kBacklogCameras - kWithoutVideo || camera >= kBacklogCameras;
}

TEST(RelaybusBacklog, IsTakenAtOnceAndHoldsUpNoLiveAlert)
{
    ASSERT_TRUE(node().running()) << "the private broker did not start";
    const size_t alerts = backlogSize();
    const std::string queue = "relaybus_backlog";
    node().declareDurableQueue(queue);
    auto client = node().client();

    // The live alerts follow the backlog's indexes.
    const size_t liveAlerts = kLiveCameras * size_t(kLiveFor / kLivePeriod);
    ShownAlerts shown(alerts + liveAlerts);
    auto start = Clock::now();
    for (size_t i = 0; i < alerts; ++i)
        client->publish("", queue, alertJson(cameraUuid(i % kBacklogCameras), i));
    // Published without confirms: wait until the node has them all.
    ASSERT_TRUE(pollUntil([&] { return client->messageCount(queue) >= alerts; }, 120s));
    ASSERT_EQ(client->messageCount(queue), alerts);
    std::cout << "[          ] " << alerts << " alerts published in " << secondsSince(start) << " s" << std::endl;

    PluginHost host(shown.sink());
    host.load(RELAYBUS_PLUGIN_PATH);
    const std::vector<std::string> cameras = cameraIds(kCameras);
    for (const std::string& camera: cameras)
        host.addCamera(camera);
    // Video from before the start, as the server streams it.
    auto video = std::make_unique<Ticker>(std::chrono::microseconds(1'000'000 / 30), [&](long) {
        for (size_t n = 0; n < kCameras; ++n)
        {
            if (hasVideo(n))
                host.pushFrames(cameras[n], 1);
        }
    }, 30 * 600);

    const std::map<std::string, std::string> settings = {
        {"veltrona.relaybus.pluginEnabled", "true"},
        {"veltrona.relaybus.rabbitmqUrl", node().url()},
        {"veltrona.relaybus.rabbitmqQueue", queue},
    };
    ResidentPeak resident;
    host.applySettings(settings);
    start = Clock::now();

    // The live alerts, each camera's every 2 s, the cameras spread over the
    // period.
    std::mutex publishedMutex;
    std::vector<Clock::time_point> published;
    std::atomic<bool> liveDone{false};
    auto liveClient = node().client();
    const long steps = long(liveAlerts);
    auto live = std::make_unique<Ticker>(std::chrono::duration_cast<std::chrono::microseconds>(kLivePeriod)
        / long(kLiveCameras), [&](long step) {
        {
            const std::lock_guard<std::mutex> lock(publishedMutex);
            published.push_back(Clock::now());
        }
        liveClient->publish("", queue,
            alertJson(cameraUuid(kBacklogCameras + size_t(step) % kLiveCameras), alerts + size_t(step)));
        if (step + 1 == steps)
            liveDone = true;
    }, steps);

    // The user saves the settings while the backlog streams in: the new
    // consumer goes on where the old one stopped, and what the old one had
    // under way comes again to it.
    ASSERT_TRUE(pollUntil([&] { return client->messageCount(queue) + alerts / 10 <= alerts; }, 60s, 10ms))
        << "the plugin took no backlog";
    host.applySettings(settings);

    // The backlog is taken at once: the queue is down to the live alerts
    // within seconds.
    ASSERT_TRUE(pollUntil([&] { return client->messageCount(queue) < 100; }, 120s, 10ms))
        << client->messageCount(queue) << " alerts left on the broker";
    const auto judgedFrom = std::max<Clock::duration>(kJudgedFrom, Clock::now() - start + kJudgedAfterTaken);
    std::cout << "[          ] backlog taken in " << secondsSince(start) << " s; live alerts judged from "
              << std::chrono::duration<double>(judgedFrom).count() << " s" << std::endl;
    const size_t fullGrowth = resident.growth();
    std::cout << "[          ] resident growth with the backlog taken: " << fullGrowth / 1024 << " KiB" << std::endl;

    ASSERT_TRUE(pollUntil([&] { return liveDone.load(); }, std::chrono::duration_cast<std::chrono::milliseconds>(
        kLiveFor + 60s))) << "the live alerts were not published in time";
    live.reset();
    ASSERT_TRUE(pollUntil([&] { return client->messageCount(queue) == 0; }, 60s))
        << client->messageCount(queue) << " alerts left on the broker";

    // Every live alert, and each backlog camera's newest, once the cameras
    // without video get frames too.
    video.reset();
    const auto newest = [&](size_t i) { return i + kBacklogCameras * kShare >= alerts; };
    const bool allShown = veltrona::test::feedUntil(host, cameras, [&] {
        for (size_t i = alerts - std::min(alerts, kBacklogCameras * kShare); i < alerts + liveAlerts; ++i)
        {
            if (shown.timesShown(i) == 0)
                return false;
        }
        return true;
    }, Clock::now() + 120s);
    for (const std::string& camera: cameras)
        host.pushFrames(camera, 200);
    EXPECT_TRUE(allShown) << "not every live alert and backlog camera's newest was shown";

    size_t late = 0;
    size_t judged = 0;
    for (size_t k = 0; k < liveAlerts; ++k)
    {
        const size_t i = alerts + k;
        EXPECT_EQ(shown.timesShown(i), 1U) << "live alert " << k;
        const auto at = shown.firstShown(i);
        if (!at || published[k] - start < judgedFrom)
            continue;
        ++judged;
        if (*at - published[k] > kMaxLatency && ++late <= 10)
        {
            ADD_FAILURE() << "live alert published at " << std::chrono::duration<double>(published[k] - start).count()
                          << " s shown " << std::chrono::duration<double>(*at - published[k]).count() << " s later";
        }
    }
    EXPECT_EQ(late, 0U) << "of " << judged << " live alerts judged";
    EXPECT_GT(judged, 0U);

    // Of the backlog, each alert at most once; the cameras without video
    // show their newest only.
    std::vector<size_t> shownOf(kBacklogCameras, 0);
    for (size_t i = 0; i < alerts; ++i)
    {
        const size_t times = shown.timesShown(i);
        EXPECT_LE(times, 1U) << "backlog alert " << i;
        if (!hasVideo(i % kBacklogCameras))
        {
            EXPECT_EQ(times, newest(i) ? 1U : 0U) << "backlog alert " << i << " of a camera without video";
        }
        shownOf[i % kBacklogCameras] += times;
    }

    // What the backlog's cameras lost is told once each, with the reason;
    // nothing else.
    std::map<size_t, size_t> told;
    for (const std::string& report: shown.diagnostics())
    {
        size_t n = 0;
        while (n < kBacklogCameras && report.find(cameraUuid(n) + ": ") == std::string::npos)
            ++n;
        ASSERT_LT(n, kBacklogCameras) << report;
        const std::string reason = hasVideo(n)
            ? "its alerts arrive faster than its video shows them \\(at most 100 alerts or 8 MiB wait per camera\\)"
            : "its device agent gets no video";
        EXPECT_TRUE(std::regex_match(report, std::regex("Dropped [1-9][0-9]* alerts? of camera " + cameraUuid(n)
            + ": " + reason))) << report;
        ++told[n];
    }
    for (size_t n = 0; n < kBacklogCameras; ++n)
        EXPECT_EQ(told[n], shownOf[n] < alerts / kBacklogCameras ? 1U : 0U) << "camera " << n;

    const size_t growth = resident.growth();
    std::cout << "[          ] live alerts judged: " << judged << ", backlog shown: "
              << std::accumulate(shownOf.begin(), shownOf.end(), size_t{0}) << " of " << alerts
              << ", resident growth over the whole run: " << growth / 1024 << " KiB" << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Some 3000 records of about a kilobyte, and buffers of the connection
    // and of the host.
    EXPECT_LT(fullGrowth, 16 * MiB);
    EXPECT_LT(growth, 16 * MiB);
#endif
    host.unload();
    client->deleteQueue(queue);
}

} // namespace
