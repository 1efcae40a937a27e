// Helpers shared by the fault tests: the private broker node of a test
// program, alert documents, and reading the lines that the plugin host
// writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <private_broker.h>
#include <veltrona/host/plugin_host.h>

namespace veltrona::faults {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The reconnection watchdog of the AMQP client ticks every 5 s: a plugin
// works again at most one period (plus a connection set-up) after its broker
// is back. The margin covers a loaded test machine (a broker that boots
// slowly there takes a while to finish a connection's handshake).
constexpr auto kWatchdogPeriod = 5s;
constexpr auto kRecoveryDeadline = kWatchdogPeriod + 15s;

// One private RabbitMQ node for the whole test program, started before the
// first test and stopped after the last.
class BrokerEnvironment: public ::testing::Environment
{
public:
    void SetUp() override
    {
        try
        {
            broker().start();
        }
        catch (const std::exception& e)
        {
            FAIL() << e.what();
        }
    }

    void TearDown() override
    {
        // The node's directory goes with it: show the end of its log when
        // something failed (an alarm, a refused connection).
        if (::testing::UnitTest::GetInstance()->Failed())
            std::printf("--- end of the private broker's log ---\n%s\n", broker().logTail(80).c_str());
        broker().stop();
    }

    static test::PrivateBroker& broker()
    {
        static test::PrivateBroker node("faults");
        return node;
    }
};

// An accepted alert of the camera (its id without braces) at the time, in
// milliseconds.
inline std::string alertJson(const std::string& cameraUuid, int64_t timestampMs)
{
    return R"({"Identification":{"AlertCategory":"Tripwire","AlertType":"Line Crossing"},)"
        R"("Tripwire":{"CameraUUID":")" + cameraUuid + R"(","Timestamp":)" + std::to_string(timestampMs)
        + R"(,"MatchedRules":"rule-7","Accepted":true,)"
          R"("DeepLearningResults":[{"Detected":[)"
          R"({"Type":"LPR_AB123CD_Toyota","Score":87,"x1":10,"y1":20,"x2":60,"y2":80}]}],)"
          R"("Line Crossing":{"Indicators":[[5,10,55,90]]}}})";
}

inline rapidjson::Document parseLine(const std::string& line)
{
    rapidjson::Document document;
    document.Parse(line.c_str());
    return document;
}

inline bool isOfType(const std::string& line, const char* type)
{
    return line.find(std::string("\"type\":\"") + type + "\"") != std::string::npos;
}

// The descriptions of the diagnostic events among the lines, in order.
inline std::vector<std::string> diagnostics(const std::vector<std::string>& lines)
{
    std::vector<std::string> result;
    for (const auto& line: lines)
    {
        if (!isOfType(line, "diagnosticEvent"))
            continue;
        const auto document = parseLine(line);
        if (document.IsObject() && document.HasMember("description") && document["description"].IsString())
            result.emplace_back(document["description"].GetString());
    }
    return result;
}

inline std::vector<std::string> diagnostics(const host::LineCollector& lines)
{
    return diagnostics(lines.lines());
}

// Every diagnostic event must be an engine error with the caption "Error".
inline void expectErrorEvents(const host::LineCollector& lines)
{
    for (const auto& line: lines.lines())
    {
        if (!isOfType(line, "diagnosticEvent"))
            continue;
        const auto document = parseLine(line);
        ASSERT_TRUE(document.IsObject()) << line;
        EXPECT_STREQ(document["level"].GetString(), "error") << line;
        EXPECT_STREQ(document["caption"].GetString(), "Error") << line;
    }
}

// True when an object packet with the timestamp (microseconds) is among the
// lines.
inline bool hasObjectPacketAt(const std::vector<std::string>& lines, int64_t timestampUs)
{
    const std::string needle = "\"timestampUs\":" + std::to_string(timestampUs);
    for (const auto& line: lines)
    {
        if (isOfType(line, "objectPacket") && line.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

// The packet counter of a frame message ("<camera>#<ten digits>#<bytes>"),
// -1 when the body has no such form.
inline int64_t frameCounter(const std::string& body)
{
    const size_t first = body.find('#');
    if (first == std::string::npos || body.size() < first + 12 || body[first + 11] != '#')
        return -1;
    try
    {
        return std::stoll(body.substr(first + 1, 10));
    }
    catch (const std::exception&)
    {
        return -1;
    }
}

// True once a video packet counted after `counter` reached the queue of the
// private broker before the deadline.
inline bool videoArrives(const std::string& queue, int64_t counter, Clock::time_point deadline)
{
    auto client = BrokerEnvironment::broker().client();
    for (int round = 0; round < 10000 && Clock::now() < deadline; ++round)
    {
        const auto message = client->get(queue, std::chrono::milliseconds(100));
        if (message && frameCounter(message->body) > counter)
            return true;
    }
    return false;
}

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace veltrona::faults
