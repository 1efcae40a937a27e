// relaypoll_plugin against an alert server that answers too slowly, with a
// 500 (with or without a page), with garbage or not to the end: each fault gives its "Network error"
// report, and the poller works again as soon as the server does.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <alert_server.h>
#include <veltrona/host/plugin_host.h>

#include "fault_support.h"
#include "http_fault_proxy.h"

namespace veltrona::faults {
namespace {

using host::LineCollector;
using host::PluginHost;
using Fault = HttpFaultProxy::Fault;

constexpr char kCamera[] = "{2f8e4d6c-9a1b-4c3d-8e7f-6a5b4c3d2e1f}";
constexpr char kCameraUuid[] = "2f8e4d6c-9a1b-4c3d-8e7f-6a5b4c3d2e1f";

struct ServerFault
{
    const char* name;
    Fault fault;
    const char* method;  //< The requests that get the fault; "" for all.
    const char* report;
};

void PrintTo(const ServerFault& fault, std::ostream* out) { *out << fault.name; }

class RelaypollServerFaults: public ::testing::TestWithParam<ServerFault>
{
protected:
    void SetUp() override
    {
        host.load(RELAYPOLL_PLUGIN_PATH);
        host.addCamera(kCamera);
    }

    void TearDown() override { host.unload(); }

    void serve(const std::string& path, int64_t timestampMs)
    {
        server.serveAlert(path, alertDocument(kCameraUuid, timestampMs));
        server.listServedAlerts();
    }

    void startPolling()
    {
        host.applySettings({
            {"veltrona.relaypoll.pluginEnabled", "true"},
            {"veltrona.relaypoll.talvexURL", proxy.baseUrl()},
            {"veltrona.relaypoll.doRequestEverySec", "0"},
            {"veltrona.relaypoll.maxAlert", "10"},
        });
    }

    // Feeds the camera until the alert has been shown, or 30 s pass.
    bool feedUntilShown(int64_t timestampMs)
    {
        return test::feedUntil(host, kCamera, lines,
            [&](const auto& all) { return hasObjectPacketAt(all, timestampMs * 1000); }, Clock::now() + 30s);
    }

    bool deleted(const std::string& path)
    {
        return server.waitFor(
            [&](const auto& requests) {
                for (const auto& request: requests)
                {
                    if (request.method == "DELETE" && request.target == path + "?")
                        return true;
                }
                return false;
            },
            30s);
    }

    test::AlertServer server;
    HttpFaultProxy proxy{server.port()};
    LineCollector lines;
    PluginHost host{lines.sink()};
};

TEST_P(RelaypollServerFaults, AreReportedAndPollingRecoversWithTheServer)
{
    const ServerFault& fault = GetParam();
    serve("/alerts/1", 1'000);
    proxy.setFault(fault.fault, fault.method);
    startPolling();
    if (std::string(fault.method) == "DELETE")
    {
        ASSERT_TRUE(feedUntilShown(1'000)) << "the alert is not shown, so never deleted";
    }

    // 30 s: a silent server costs the poller its 5 s read time-out per cycle.
    ASSERT_TRUE(lines.waitFor([](const auto& all) { return !diagnostics(all).empty(); }, 30s))
        << "no report after " << proxy.faultyAnswers() << " faulty answers";
    EXPECT_EQ(diagnostics(lines).front(), fault.report);

    proxy.setFault(Fault::none);
    serve("/alerts/2", 2'000);
    EXPECT_TRUE(feedUntilShown(2'000)) << "no alert shown after the server recovered";
    EXPECT_TRUE(deleted("/alerts/2")) << "the shown alert is not deleted";
    EXPECT_TRUE(deleted("/videos/alerts/2")) << "the shown alert's video is not deleted";

    // The same text again within 300 s is not sent again, whatever the
    // number of failed cycles.
    const auto reports = diagnostics(lines);
    for (const auto& report: reports)
        EXPECT_EQ(report, fault.report);
    EXPECT_EQ(reports.size(), 1U);
    expectErrorEvents(lines);
}

INSTANTIATE_TEST_SUITE_P(Faults, RelaypollServerFaults,
    ::testing::Values(
        ServerFault{"Silent", Fault::silence, "", "Network error: Read"},
        ServerFault{"Status500", Fault::status500, "", "Network error: Status 500"},
        ServerFault{"Garbage", Fault::garbage, "", "Network error: Read"},
        ServerFault{"CutOffAnswer", Fault::truncated, "", "Network error: Read"},
        ServerFault{"HungUp", Fault::hangUp, "", "Network error: Read"},
        ServerFault{"DeleteStatus500", Fault::status500, "DELETE", "Network delete error: Status 500"},
        ServerFault{"Status500WithPage", Fault::status500Page, "", "Network error: Status 500"},
        ServerFault{"DeleteStatus500WithPage", Fault::status500Page, "DELETE", "Network delete error: Status 500"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace veltrona::faults
