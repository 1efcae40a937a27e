// relaybus_plugin loaded by the plugin host against the local test broker,
// with the cameras of a large server: fifty of them, a dozen or all of which
// get alerts twice as fast as their video shows them. Before, the store held
// at most 1000 waiting alerts in all and the consumer paused while it was
// full: with a dozen busy cameras it filled within half a minute, and from
// then on every other camera's alerts waited on the broker behind theirs,
// half a second later each second, while the queue grew by some 40 messages
// a second without end. A burst of drops followed by silence was told as
// "Dropped 1 alert" and nothing more, the rest held until a next message.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <numeric>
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
using relaybus_test::QueueDepth;
using relaybus_test::ReportFound;
using relaybus_test::ShownAlerts;
using veltrona::host::PluginHost;
using veltrona::test::BrokerClient;
using veltrona::test::Clock;
using veltrona::test::pollUntil;
using veltrona::test::ResidentPeak;
using veltrona::test::secondsSince;

constexpr size_t MiB = 1024 * 1024;

// What each camera keeps of its waiting alerts: its newest 100, some 33 s of
// what its agent shows at 30 frames a second.
constexpr size_t kShare = 100;
// The whole store's bound before, when a full store paused the consumer.
constexpr size_t kOldMaxStoredAlerts = 1000;

// The broker's queue stays shorter than this: the consumer never waits.
constexpr uint32_t kMaxReady = 100;

// Busy cameras get 6 alerts a second, twice what their agents show.
constexpr double kBusyRate = 6;

Camera camera(const std::string& name, size_t n, int fps, double alertsPerSecond)
{
    return Camera{name + " " + std::to_string(n), relaybus_test::cameraUuid(n), fps, alertsPerSecond};
}

std::vector<const Camera*> pointers(const std::vector<Camera>& cameras)
{
    std::vector<const Camera*> result;
    for (const Camera& camera: cameras)
        result.push_back(&camera);
    return result;
}

// The indexes of each camera's alerts, in the order they were published.
std::map<const Camera*, std::vector<size_t>> alertsOf(const std::vector<Publisher::Alert>& published)
{
    std::map<const Camera*, std::vector<size_t>> of;
    for (size_t i = 0; i < published.size(); ++i)
        of[published[i].camera].push_back(i);
    return of;
}

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

class RelaybusManyCameras: public ::testing::Test
{
protected:
    void SetUp() override
    {
        queue = BrokerClient::uniqueName("relaybus_many_cameras_");
        // Bounded on the shared broker, whatever happens to the consumer.
        broker.declareQueue(queue, {{"x-max-length", 100'000}});
    }

    void TearDown() override
    {
        host.unload();
        broker.deleteQueue(queue);
    }

    void start(const std::vector<const Camera*>& cameras)
    {
        host.load(RELAYBUS_PLUGIN_PATH);
        for (const Camera* camera: cameras)
            host.addCamera(camera->id());
        host.applySettings({
            {"veltrona.relaybus.pluginEnabled", "true"},
            {"veltrona.relaybus.rabbitmqUrl", BrokerClient::url()},
            {"veltrona.relaybus.rabbitmqQueue", queue},
        });
    }

    // The reports of the camera for the reason among the diagnostics.
    std::vector<ReportFound> reportsOf(
        const std::vector<std::string>& reports, const Camera& camera, const std::string& reason) const
    {
        return relaybus_test::reportsMatching(reports, relaybus_test::dropReport(camera.uuid, reason));
    }

    BrokerClient broker;
    std::string queue;
    // Room for every alert of either test.
    ShownAlerts shown{60'000};
    PluginHost host{shown.sink()};
};

TEST_F(RelaybusManyCameras, QuietCamerasAreShownPromptlyBesideADozenBusyOnes)
{
    std::vector<Camera> cameras;
    size_t n = 0;
    for (int i = 0; i < 12; ++i)
        cameras.push_back(camera("BUSY", n++, 30, kBusyRate));
    for (int i = 0; i < 36; ++i)
        cameras.push_back(camera("QUIET", n++, 30, 0.2));
    for (int i = 0; i < 2; ++i)
        cameras.push_back(camera("NO VIDEO", n++, 0, 1));
    const std::vector<const Camera*> all = pointers(cameras);
    const auto isBusy = [](const Camera* camera) { return camera->alertsPerSecond > camera->shownPerSecond(); };

    // Under the old bound the store grew by what the cameras sent beyond
    // what their video showed, 12 * 3 + 2 * 1 = 38 alerts a second: full
    // after 26 s. Alerts flow until three minutes after that, and a few
    // seconds more.
    double growth = 0;
    for (const Camera* camera: all)
        growth += std::max(0.0, camera->alertsPerSecond - camera->shownPerSecond());
    const double oldFullAfter = double(kOldMaxStoredAlerts) / growth;
    const int runSeconds = int(std::ceil(oldFullAfter)) + 180 + 5;
    std::cout << "[          ] alerts flow for " << runSeconds << " s; under the old bound the store was full after "
              << oldFullAfter << " s" << std::endl;

    start(all);
    Publisher publisher(queue, all);
    auto video = relaybus_test::startVideo(host, all, (runSeconds + 300) * 30);

    // The consumer runs once a quiet camera's first alert is shown.
    const Camera& firstQuiet = cameras[12];
    publisher.publish(firstQuiet);
    ASSERT_TRUE(pollUntil([&] { return shown.timesShown(0) == 1; }, 60s)) << "the plugin shows no alert";

    ResidentPeak resident;
    QueueDepth depth(queue);
    const auto begin = Clock::now();
    ASSERT_TRUE(publisher.publishFor(runSeconds, std::chrono::seconds(runSeconds + 120)))
        << "the alerts were not published in time";
    std::cout << "[          ] alerts published for " << secondsSince(begin) << " s" << std::endl;

    // The queue never grew while the alerts came: the consumer took each as
    // it came.
    depth.stop();
    std::cout << "[          ] broker queue: at most " << depth.max() << " ready in " << depth.samples()
              << " samples" << std::endl;
    EXPECT_EQ(depth.failures(), 0U) << "the queue's length could not be read";
    EXPECT_GE(depth.samples(), size_t(runSeconds)) << "the queue's length was read too seldom";
    EXPECT_LT(depth.max(), kMaxReady) << "alerts waited on the broker";

    // The quiet cameras: every alert shown, nearly all within 2 s (the agent
    // looks on every tenth frame, a third of a second at 30 fps; the rest is
    // room for a busy machine).
    const std::vector<Publisher::Alert> published = publisher.alerts();
    std::map<const Camera*, std::vector<size_t>> of = alertsOf(published);
    std::vector<size_t> quiet;
    for (const Camera* camera: all)
    {
        if (!isBusy(camera))
            quiet.insert(quiet.end(), of[camera].begin(), of[camera].end());
    }
    std::erase(quiet, size_t{0});  //< The first, published before the consumer ran.
    const bool quietShown = pollUntil(
        [&] { return std::all_of(quiet.begin(), quiet.end(), [&](size_t i) { return shown.timesShown(i) > 0; }); },
        60s, 100ms);
    std::vector<double> quietLatency;
    for (const size_t i: quiet)
    {
        if (const auto at = shown.firstShown(i))
            quietLatency.push_back(seconds(*at - published[i].published));
    }
    const auto prompt = std::count_if(quietLatency.begin(), quietLatency.end(), [](double s) { return s <= 2.0; });
    std::cout << "[          ] quiet cameras: " << quiet.size() << " alerts, " << quietLatency.size()
              << " shown, latency " << figures(quietLatency) << ", " << prompt << " within 2 s" << std::endl;
    EXPECT_GE(double(prompt), 0.95 * double(quiet.size()))
        << quiet.size() - size_t(prompt) << " of " << quiet.size() << " quiet alerts not shown within 2 s";
    ASSERT_TRUE(quietShown) << quiet.size() - quietLatency.size() << " quiet alerts never shown";
    ASSERT_TRUE(pollUntil([&] { return broker.messageCount(queue) == 0; }, 60s))
        << broker.messageCount(queue) << " alerts left on the broker";

    // The agents show what their cameras kept, fed as fast as they take
    // frames (the cameras without video get it at last): the newest of each
    // busy camera and each camera without video.
    video.reset();
    std::vector<size_t> expected;
    for (const Camera* camera: all)
    {
        const std::vector<size_t>& indexes = of[camera];
        if (!isBusy(camera))
            continue;
        ASSERT_GE(indexes.size(), kShare) << camera->name;
        expected.insert(expected.end(), indexes.end() - long(kShare), indexes.end());
    }
    std::vector<std::string> ids;
    for (const Camera* camera: all)
        ids.push_back(camera->id());
    const bool newestShown = veltrona::test::feedUntil(host, ids,
        [&] { return std::all_of(expected.begin(), expected.end(), [&](size_t i) { return shown.timesShown(i) > 0; }); },
        Clock::now() + 120s);
    for (const std::string& id: ids)
        host.pushFrames(id, 100);  //< Whatever else the store held would come out now.
    EXPECT_TRUE(newestShown) << "not every busy camera's newest alerts were shown";
    // The reports of the run: the next would be due 300 s after the first.
    const std::vector<std::string> reports = shown.diagnostics();
    const double runEnded = secondsSince(begin);

    // Each quiet alert shown once, none of the others twice; of the busy
    // cameras and those without video, fewer shown than were published.
    std::map<const Camera*, size_t> shownOf;
    size_t irregular = 0;
    for (const Camera* camera: all)
    {
        for (const size_t i: of[camera])
        {
            const size_t times = shown.timesShown(i);
            if ((isBusy(camera) ? times > 1 : times != 1) && ++irregular <= 10)
                ADD_FAILURE() << camera->name << " alert " << i << " shown " << times << " times";
            shownOf[camera] += times;
        }
    }
    EXPECT_EQ(irregular, 0U) << "alerts shown more than once, or quiet ones not once";
    for (const Camera* camera: all)
    {
        if (isBusy(camera))
        {
            EXPECT_LT(shownOf[camera], of[camera].size()) << camera->name;
        }
    }

    // One report for each camera that lost alerts, with its reason; none for
    // a quiet camera.
    for (const Camera* camera: all)
    {
        if (camera->fps == 0)
        {
            EXPECT_EQ(reportsOf(reports, *camera, kNoVideoReason).size(), 1U) << camera->name;
        }
        else if (isBusy(camera))
        {
            EXPECT_EQ(reportsOf(reports, *camera, kFasterReason).size(), 1U) << camera->name;
        }
        else
        {
            for (const std::string& report: reports)
                EXPECT_EQ(report.find(camera->uuid), std::string::npos) << camera->name << ": " << report;
        }
    }
    EXPECT_EQ(reports.size(), 14U);
    for (const std::string& report: reports)
        std::cout << "[          ] reported: " << report << std::endl;

    const size_t rss = resident.growth();
    size_t publishedBusy = 0, shownBusy = 0;
    for (const Camera* camera: all)
    {
        if (isBusy(camera))
        {
            publishedBusy += of[camera].size();
            shownBusy += shownOf[camera];
        }
    }
    std::cout << "[          ] busy and without video: " << publishedBusy << " published, " << shownBusy
              << " shown, " << publishedBusy - shownBusy << " dropped" << std::endl;
    std::cout << "[          ] resident growth: " << rss / 1024 << " KiB; run " << runEnded << " s" << std::endl;
    // The shares hold some 14 * 100 records of about 0.7 KB; the rest is
    // buffers of the connection and of the host.
    EXPECT_LT(rss, 24 * MiB);
}

TEST_F(RelaybusManyCameras, EveryCameraBusyKeepsItsNewestAndIsToldOnce)
{
    constexpr int kRunSeconds = 180;
    std::vector<Camera> cameras;
    for (size_t n = 0; n < 50; ++n)
        cameras.push_back(camera("CAMERA", n, 30, kBusyRate));
    const std::vector<const Camera*> all = pointers(cameras);

    start(all);
    Publisher publisher(queue, all);
    auto video = relaybus_test::startVideo(host, all, (kRunSeconds + 600) * 30);

    // The consumer runs once the first alert is shown.
    publisher.publish(cameras[0]);
    ASSERT_TRUE(pollUntil([&] { return shown.timesShown(0) == 1; }, 60s)) << "the plugin shows no alert";

    ResidentPeak resident;
    QueueDepth depth(queue);
    const auto begin = Clock::now();
    ASSERT_TRUE(publisher.publishFor(kRunSeconds, std::chrono::seconds(kRunSeconds + 120)))
        << "the alerts were not published in time";
    const auto ended = Clock::now();
    std::cout << "[          ] alerts published for " << secondsSince(begin) << " s" << std::endl;
    depth.stop();
    std::cout << "[          ] broker queue: at most " << depth.max() << " ready in " << depth.samples()
              << " samples" << std::endl;
    EXPECT_EQ(depth.failures(), 0U) << "the queue's length could not be read";
    EXPECT_GE(depth.samples(), size_t(kRunSeconds)) << "the queue's length was read too seldom";
    EXPECT_LT(depth.max(), kMaxReady) << "alerts waited on the broker";
    ASSERT_TRUE(pollUntil([&] { return broker.messageCount(queue) == 0; }, 60s))
        << broker.messageCount(queue) << " alerts left on the broker";

    // The agents show what is left at their pace, three a second: each
    // camera's newest.
    const std::vector<Publisher::Alert> published = publisher.alerts();
    std::map<const Camera*, std::vector<size_t>> of = alertsOf(published);
    std::vector<size_t> expected;
    for (const Camera* camera: all)
    {
        const std::vector<size_t>& indexes = of[camera];
        ASSERT_GE(indexes.size(), kShare) << camera->name;
        expected.insert(expected.end(), indexes.end() - long(kShare), indexes.end());
    }
    const bool newestShown = pollUntil(
        [&] { return std::all_of(expected.begin(), expected.end(), [&](size_t i) { return shown.timesShown(i) > 0; }); },
        120s, 100ms);
    const double newestDrained = secondsSince(ended);
    // Older alerts may still wait (the agent shows the newer first as often
    // as not), at most a share: ten frames show each.
    video.reset();
    for (const Camera* camera: all)
        host.pushFrames(camera->id(), int(kShare) * 10);
    // From now on no frame comes: a report that falls due is told by the
    // plugin's timer.
    ASSERT_TRUE(newestShown) << "not every camera's newest alerts were shown";

    // None shown twice; none older than its camera's share: when an alert
    // was shown, fewer than 100 newer alerts of its camera were waiting
    // (published before it was shown and not yet shown; some of them may
    // still have been on their way to the store). The agent takes the
    // newer alerts of its camera first as often as not (it takes the
    // record at the lowest place, and the last record fills the gap), so
    // an alert may wait while newer ones are shown: up to 33 s while alerts
    // come (the newer ones waiting grow by at least 3 a second) and 33 s
    // more while the last 100 are shown; 75 s leaves room for a busy
    // machine.
    constexpr size_t kOnTheirWay = 50;
    constexpr double kMaxWait = 75;
    std::map<const Camera*, size_t> shownOf;
    std::vector<double> latency;
    size_t mostWaiting = 0;
    size_t behindNewer = 0; //< Shown after 100 newer of its camera were published.
    size_t tooOld = 0;
    size_t twice = 0;
    for (const Camera* camera: all)
    {
        const std::vector<size_t>& indexes = of[camera];
        for (size_t k = 0; k < indexes.size(); ++k)
        {
            const size_t i = indexes[k];
            if (shown.timesShown(i) > 1 && ++twice <= 10)
                ADD_FAILURE() << camera->name << " alert " << i << " shown " << shown.timesShown(i) << " times";
            const auto at = shown.firstShown(i);
            if (!at)
                continue;
            ++shownOf[camera];
            if (i == 0)
                continue;  //< Published before the consumer ran.
            latency.push_back(seconds(*at - published[i].published));
            size_t waiting = 0;
            size_t j = k + 1;
            for (; j < indexes.size() && published[indexes[j]].published < *at; ++j)
            {
                const auto newerShown = shown.firstShown(indexes[j]);
                if (!newerShown || *newerShown > *at)
                    ++waiting;
            }
            mostWaiting = std::max(mostWaiting, waiting);
            if (j - k - 1 >= kShare)
                ++behindNewer;
            if ((waiting >= kShare + kOnTheirWay || latency.back() > kMaxWait) && ++tooOld <= 10)
            {
                ADD_FAILURE() << camera->name << " alert " << i << " shown " << latency.back()
                              << " s after it was published, when " << waiting
                              << " newer alerts of its camera were waiting";
            }
        }
    }
    EXPECT_EQ(twice, 0U) << "alerts shown more than once";
    EXPECT_EQ(tooOld, 0U) << "alerts shown that were older than their cameras' shares";

    // One report per camera while the alerts came, for the first drop.
    const std::vector<std::string> early = shown.diagnostics();
    for (const Camera* camera: all)
        EXPECT_EQ(reportsOf(early, *camera, kFasterReason).size(), 1U) << camera->name;
    EXPECT_EQ(early.size(), all.size());
    const size_t rss = resident.growth();

    // With no alert and no frame, each camera's second report falls due 300
    // s after its first, with the rest of what it dropped.
    const std::vector<Clock::time_point> earlyTimes = shown.diagnosticTimes();
    ASSERT_EQ(earlyTimes.size(), early.size());
    const auto lastFirst = *std::max_element(earlyTimes.begin(), earlyTimes.end());
    const auto deadline = lastFirst + 300s + 60s;
    std::cout << "[          ] waiting " << seconds(deadline - Clock::now()) << " s at most for the second reports"
              << std::endl;
    const auto allToldTwice = [&] {
        const std::vector<std::string> reports = shown.diagnostics();
        return std::all_of(all.begin(), all.end(),
            [&](const Camera* camera) { return reportsOf(reports, *camera, kFasterReason).size() >= 2; });
    };
    ASSERT_TRUE(pollUntil(allToldTwice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 1s))
        << "not every camera got its second report within 300 s of its first";

    const std::vector<std::string> reports = shown.diagnostics();
    const std::vector<Clock::time_point> times = shown.diagnosticTimes();
    ASSERT_EQ(times.size(), reports.size());
    EXPECT_EQ(reports.size(), 2 * all.size());
    size_t publishedAll = 0, shownAll = 0, told = 0;
    double shortestGap = 1e9, longestGap = 0;
    for (const Camera* camera: all)
    {
        const std::vector<ReportFound> found = reportsOf(reports, *camera, kFasterReason);
        ASSERT_EQ(found.size(), 2U) << camera->name;
        const size_t dropped = of[camera].size() - shownOf[camera];
        EXPECT_EQ(found[0].count + found[1].count, dropped) << camera->name;
        const double gap = seconds(times[found[1].at] - times[found[0].at]);
        EXPECT_GE(gap, 299.0) << camera->name << ": told twice within 300 s";
        shortestGap = std::min(shortestGap, gap);
        longestGap = std::max(longestGap, gap);
        publishedAll += of[camera].size();
        shownAll += shownOf[camera];
        told += found[0].count + found[1].count;
    }
    for (size_t i = 0; i < std::min<size_t>(reports.size(), 4); ++i)
        std::cout << "[          ] reported: " << reports[i] << std::endl;

    std::cout << "[          ] " << publishedAll << " published, " << shownAll << " shown, " << told
              << " told as dropped; the newest shown " << newestDrained << " s after the last alert" << std::endl;
    std::cout << "[          ] latency of the shown alerts: " << figures(latency) << "; at most " << mostWaiting
              << " newer alerts of its camera waiting when one was shown; " << behindNewer
              << " shown after 100 newer ones of its camera were published" << std::endl;
    std::cout << "[          ] second reports " << shortestGap << " to " << longestGap << " s after the first"
              << std::endl;
    std::cout << "[          ] resident growth: " << rss / 1024 << " KiB" << std::endl;
    // The shares hold some 50 * 100 records of about 0.7 KB; the rest is
    // buffers of the connection and of the host.
    EXPECT_LT(rss, 32 * MiB);
}

} // namespace
