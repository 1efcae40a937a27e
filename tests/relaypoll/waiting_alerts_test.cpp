// The poller keeps each camera's alerts within its share of the store of
// alerts waiting to be shown: what the store lets go stays on the server,
// is not fetched again while the server lists it, is forgotten once the
// list no longer names it, and is told with the reason.
#include <iomanip>
#include <sstream>

#include <gtest/gtest.h>

#include <nx/sdk/analytics/data_packet.h>
#include <veltrona/storage/drop_reports.h>
#include <veltrona/storage/event_storage.h>

#include <alert_documents.h>
#include <alert_server.h>
#include <sdk_capture.h>

#include "engine.h"
#include "http_client.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {
namespace {

using storage::EventStorage;
using test::AlertServer;

constexpr char kCamera[] = "6d0f5c8e-1b1e-4c5a-9a57-3f1f0f7e2c01";
constexpr int32_t kNever = -1; //< A period of more than a century.
constexpr size_t kShare = storage::kMaxAlertsPerCamera;

// "/alerts/000" ...: the server lists its alerts in the order of their paths.
std::string alertPath(size_t index)
{
    std::ostringstream path;
    path << "/alerts/" << std::setw(3) << std::setfill('0') << index;
    return path.str();
}

// The list naming the alerts from `first` to `last`.
std::string listOf(const AlertServer& server, size_t first, size_t last)
{
    std::string body = "[";
    for (size_t i = first; i <= last; ++i)
    {
        body += std::string(i == first ? "" : ",") + R"({"alertURL":")" + server.baseUrl() + alertPath(i)
            + R"(","alertVideoURL":")" + server.baseUrl() + "/videos" + alertPath(i) + R"("})";
    }
    return body + "]";
}

TEST(PollerWithinTheShare, AnAlertTheStoreLetsGoStaysOnTheServerUnfetchedWhileListedAndIsToldWithTheReason)
{
    struct Case
    {
        std::string name;
        bool video; //< The camera's agent has got a frame.
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"agent without video", false, "its device agent gets no video"},
        {"agent with video", true,
            "its alerts arrive faster than its video shows them (at most 100 alerts or 8 MiB wait per camera)"},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.name);
        AlertServer server;
        for (size_t i = 0; i <= kShare; ++i)
            server.serveAlert(alertPath(i), test::alertDocument(kCamera, 1700000000000 + int64_t(i)));
        server.listServedAlerts();

        test::DiagnosticCollector diagnostics;
        const nx::sdk::Ptr<Engine> engine{new Engine()};
        engine->setHandler(&diagnostics);
        nx::sdk::DeviceInfo info;
        info.setId(std::string("{") + kCamera + "}");
        const nx::sdk::Ptr<nx::sdk::analytics::IDeviceAgent> agent(engine->obtainDeviceAgent(&info).value());
        if (testCase.video)
        {
            const nx::sdk::Ptr<nx::sdk::analytics::UncompressedVideoFrame> frame(
                new nx::sdk::analytics::UncompressedVideoFrame(
                    0, 4, 4, nx::sdk::analytics::IUncompressedVideoFrame::PixelFormat::bgr));
            ASSERT_TRUE(agent->pushDataPacket(frame.get()).isOk());
        }

        const auto newEvents = std::make_shared<EventStorage>();
        const auto emittedEvents = std::make_shared<EventStorage>();
        const auto ledger = std::make_shared<AlertLedger>();
        HttpClient client(engine.get(), server.baseUrl(), 200, newEvents, emittedEvents, ledger, kNever, 3, 5, 300000);
        const std::string report = "Dropped 1 alert of camera " + std::string(kCamera) + ": " + testCase.reason;

        // The oldest stored goes for the one over the share.
        ASSERT_TRUE(client.poll());
        EXPECT_EQ(newEvents->size(), kShare);
        EXPECT_EQ(diagnostics.descriptions(), std::vector<std::string>{report});
        EXPECT_FALSE(ledger->isStored(alertPath(0) + "?"));
        EXPECT_TRUE(ledger->isStored(alertPath(kShare) + "?"));

        // Listed still: neither fetched again nor deleted.
        server.clearRequests();
        ASSERT_TRUE(client.poll());
        EXPECT_EQ(server.requestLines(), std::vector<std::string>{"GET /list?Order=1&MaxAlert=200"});

        // Forgotten once the list no longer names it: listed again, it is a
        // new alert, fetched and stored, and the oldest stored goes for it;
        // that drop is held for the camera's next report.
        server.setList(listOf(server, 1, kShare));
        ASSERT_TRUE(client.poll());
        server.listServedAlerts();
        ASSERT_TRUE(client.poll());
        ASSERT_TRUE(client.poll());
        EXPECT_EQ(server.requestLines(), (std::vector<std::string>{"GET /list?Order=1&MaxAlert=200",
            "GET /list?Order=1&MaxAlert=200", "GET /list?Order=1&MaxAlert=200", "GET " + alertPath(0) + "?",
            "GET /list?Order=1&MaxAlert=200"}));
        EXPECT_EQ(newEvents->size(), kShare);
        EXPECT_TRUE(ledger->isStored(alertPath(0) + "?"));
        EXPECT_FALSE(ledger->isStored(alertPath(1) + "?"));
        EXPECT_EQ(diagnostics.descriptions(), std::vector<std::string>{report});
        EXPECT_TRUE(emittedEvents->isEmpty());

        engine->setHandler(nullptr);
    }
}

} // namespace
} // namespace veltrona::vms_server_plugins::relaypoll_plugin
