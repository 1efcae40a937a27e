// relaypoll_plugin loaded by the plugin host, polling an AlertStream as often
// as it may: a camera whose agent gets no video (DARK) and whose alerts come
// at 40 a second, beside a camera at 30 frames a second (LIVE) whose video
// keeps up with its alerts. The server lists its newest 100 alerts first.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <flow_support.h>
#include <waiting.h>
#include <veltrona/host/plugin_host.h>

#include "alert_stream.h"

namespace relaypoll_test {

using namespace std::chrono_literals;
using relaybus_test::Camera;

// The cameras' numbers on the server.
constexpr size_t kDark = 0;
constexpr size_t kLive = 1;
constexpr int kMaxAlert = 100;

class CameraWithoutVideo
{
public:
    // `seconds` of alerts.
    CameraWithoutVideo(int seconds, double liveAlertsPerSecond):
        seconds(seconds),
        dark{"DARK", "d0000000-0000-4000-8000-00000000000d", 0, 40},
        live{"LIVE", "a0000000-0000-4000-8000-00000000000a", 30, liveAlertsPerSecond},
        server({dark.uuid, live.uuid}, capacity()),
        shown(capacity())
    {
    }

    ~CameraWithoutVideo()
    {
        video.reset();
        host.unload();
    }

    // Loads the plugin, makes the agents, starts polling and the video of
    // the live camera.
    void start()
    {
        host.load(RELAYPOLL_PLUGIN_PATH);
        host.addCamera(dark.id());
        host.addCamera(live.id());
        host.applySettings({
            {"veltrona.relaypoll.pluginEnabled", "true"},
            {"veltrona.relaypoll.talvexURL", server.baseUrl()},
            {"veltrona.relaypoll.doRequestEverySec", "0"},
            {"veltrona.relaypoll.maxAlert", std::to_string(kMaxAlert)},
        });
        video = relaybus_test::startVideo(host, {&dark, &live}, long(seconds + 900) * 30);
    }

    // Puts up the cameras' alerts at their rates for the run's seconds;
    // false when that took far longer.
    bool stream()
    {
        const long steps = long(seconds) * 100;
        std::atomic<long> done{0};
        size_t sent[2] = {0, 0};
        veltrona::test::Ticker alerts(10ms, [&](long step) {
            for (const size_t camera: {kDark, kLive})
            {
                const double rate = (camera == kDark ? dark : live).alertsPerSecond;
                for (const auto due = size_t(double(step + 1) * rate / 100.0); sent[camera] < due; ++sent[camera])
                    server.add(camera);
            }
            done = step + 1;
        }, steps);
        return veltrona::test::pollUntil([&] { return done >= steps; }, std::chrono::seconds(seconds + 120), 100ms);
    }

    // Whether the poller has fetched the dark camera's newest alerts, and
    // every alert of the live camera is shown and its video deleted.
    bool caughtUp() const
    {
        const std::vector<size_t> darkAlerts = server.alertsOf(kDark);
        for (size_t i = darkAlerts.size() > kMaxAlert ? darkAlerts.size() - kMaxAlert : 0; i < darkAlerts.size(); ++i)
        {
            if (server.fetches(darkAlerts[i]) == 0)
                return false;
        }
        for (const size_t index: server.alertsOf(kLive))
        {
            if (shown.timesShown(index) == 0 || server.videoDeletes(index) == 0)
                return false;
        }
        return true;
    }

    // The counts of the reports of the dark camera's drops, "its device
    // agent gets no video"; another report fails the test.
    std::vector<size_t> darkDropReports() const
    {
        const std::vector<std::string> texts = shown.diagnostics();
        std::vector<size_t> counts;
        for (const relaybus_test::ReportFound& found:
            relaybus_test::reportsMatching(texts, relaybus_test::dropReport(dark.uuid, relaybus_test::kNoVideoReason)))
        {
            counts.push_back(found.count);
        }
        EXPECT_EQ(counts.size(), texts.size()) << "other reports among these";
        return counts;
    }

    // Every alert of the live camera shown once, then deleted once, alert
    // and video; none of the dark camera shown or deleted, none fetched
    // again but after a list that did not name it.
    void expectLiveShownAndDarkLeftOnTheServer() const
    {
        const std::vector<size_t> liveAlerts = server.alertsOf(kLive);
        EXPECT_GE(liveAlerts.size(), size_t(seconds * live.alertsPerSecond));
        for (const size_t index: liveAlerts)
        {
            EXPECT_EQ(shown.timesShown(index), 1U) << "live alert " << index;
            EXPECT_EQ(server.alertDeletes(index), 1U) << "live alert " << index;
            EXPECT_EQ(server.videoDeletes(index), 1U) << "live alert " << index;
        }
        for (const size_t index: server.alertsOf(kDark))
        {
            EXPECT_EQ(shown.timesShown(index), 0U) << "dark alert " << index;
            EXPECT_EQ(server.alertDeletes(index) + server.videoDeletes(index), 0U) << "dark alert " << index;
            EXPECT_LE(server.fetches(index), 1 + server.returnsToTheList(index)) << "dark alert " << index;
        }
    }

    const int seconds;
    const Camera dark;
    const Camera live;
    AlertStream server;
    relaybus_test::ShownAlerts shown;
    veltrona::host::PluginHost host{shown.sink()};
    std::unique_ptr<veltrona::test::Ticker> video;

private:
    size_t capacity() const { return size_t(seconds * (dark.alertsPerSecond + live.alertsPerSecond)) + 100; }
};

} // namespace relaypoll_test
