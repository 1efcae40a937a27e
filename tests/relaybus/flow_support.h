// Helpers of the tests that push many or large alerts through relaybus_plugin:
// alert documents by index, a line sink that counts the alerts shown without
// keeping the lines (a backlog of a hundred thousand alerts gives some 200 MB
// of lines), and cameras that get alerts at set rates beside their video: the
// publisher of their alerts, one thread that feeds all their video, the
// drop reports they get, and the depth of the queue meanwhile.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <alert_documents.h>
#include <broker_client.h>
#include <host_lines.h>
#include <waiting.h>
#include <veltrona/host/plugin_host.h>

namespace relaybus_test {

// The alerts carry timestamps from here on, one millisecond apart.
constexpr int64_t kFirstTimestampMs = 1'700'000'000'000;

// An accepted alert of the camera (its id without braces) with one
// number-plate detection, at kFirstTimestampMs + index.
inline std::string alertJson(const std::string& cameraUuid, size_t index)
{
    return veltrona::test::alertDocument(cameraUuid, kFirstTimestampMs + int64_t(index));
}

// The id (without braces) of camera number n of a test with many cameras.
inline std::string cameraUuid(size_t n)
{
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%012zu", n);
    return std::string("5e1d2c3b-4a59-4867-9f0e-") + suffix;
}

// The ids of cameras 0 to count - 1 as the server writes them, in braces.
inline std::vector<std::string> cameraIds(size_t count)
{
    std::vector<std::string> ids;
    for (size_t n = 0; n < count; ++n)
        ids.push_back("{" + cameraUuid(n) + "}");
    return ids;
}

// Counts, per alert index, the object packets shown and when the first came,
// and keeps the descriptions of the diagnostic events; the lines themselves
// are dropped.
class ShownAlerts
{
public:
    using Clock = std::chrono::steady_clock;

    explicit ShownAlerts(size_t alerts): m_shown(alerts, 0), m_firstShown(alerts) {}

    veltrona::host::PluginHost::LineSink sink()
    {
        return [this](const std::string& line) { take(line); };
    }

    size_t total() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_total;
    }

    // Indexes shown other than once (never, or more often), and packets
    // whose timestamp is no alert's.
    std::string irregularities() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        size_t reported = 0;
        for (size_t i = 0; i < m_shown.size() && reported < 20; ++i)
        {
            if (m_shown[i] != 1)
            {
                text += "alert " + std::to_string(i) + " shown " + std::to_string(m_shown[i]) + " times; ";
                ++reported;
            }
        }
        if (m_strangers != 0)
            text += std::to_string(m_strangers) + " packets of unknown alerts";
        return text;
    }

    // How often the alert of this index was shown.
    size_t timesShown(size_t index) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return index < m_shown.size() ? m_shown[index] : 0;
    }

    // When the alert of this index was first shown; nothing when it was not.
    std::optional<Clock::time_point> firstShown(size_t index) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= m_shown.size() || m_shown[index] == 0)
            return std::nullopt;
        return m_firstShown[index];
    }

    std::vector<std::string> diagnostics() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_diagnostics;
    }

    // When each of diagnostics() came, in the same order.
    std::vector<Clock::time_point> diagnosticTimes() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_diagnosticTimes;
    }

    // Items of the last object packet (detections and the alert's region).
    size_t lastPacketItems() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastItems;
    }

private:
    void take(const std::string& line)
    {
        if (veltrona::test::isOfType(line, "objectPacket"))
        {
            const Clock::time_point now = Clock::now();
            const size_t at = line.find(R"("timestampUs":)");
            const int64_t timestampUs = at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 14);
            const int64_t index = timestampUs / 1000 - kFirstTimestampMs;
            size_t items = 0;
            for (size_t found = line.find(R"("typeId":)"); found != std::string::npos;
                 found = line.find(R"("typeId":)", found + 1))
            {
                ++items;
            }
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (index >= 0 && size_t(index) < m_shown.size() && timestampUs % 1000 == 0)
                {
                    if (m_shown[size_t(index)]++ == 0)
                        m_firstShown[size_t(index)] = now;
                }
                else
                    ++m_strangers;
                ++m_total;
                m_lastItems = items;
            }
        }
        else if (veltrona::test::isOfType(line, "diagnosticEvent"))
        {
            const std::vector<std::string> described = veltrona::test::diagnostics(veltrona::test::Lines{line});
            std::string description = described.empty() ? line : described.front();
            const Clock::time_point now = Clock::now();
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_diagnostics.push_back(std::move(description));
                m_diagnosticTimes.push_back(now);
            }
        }
    }

    mutable std::mutex m_mutex;
    std::vector<uint16_t> m_shown;
    std::vector<Clock::time_point> m_firstShown;
    size_t m_total = 0;
    size_t m_strangers = 0;
    size_t m_lastItems = 0;
    std::vector<std::string> m_diagnostics;
    std::vector<Clock::time_point> m_diagnosticTimes;
};

// An agent shows one alert per ten frames.
constexpr double kAlertsShownPerFrame = 0.1;

// A camera whose alerts come at a set rate, beside its video.
struct Camera
{
    std::string name;
    std::string uuid;
    int fps; //< 0: the agent gets no video; else a divisor of 30.
    double alertsPerSecond;

    std::string id() const { return "{" + uuid + "}"; }
    double shownPerSecond() const { return fps * kAlertsShownPerFrame; }
};

// The reasons of the drop reports.
constexpr char kFasterReason[] =
    "its alerts arrive faster than its video shows them (at most 100 alerts or 8 MiB wait per camera)";
constexpr char kNoVideoReason[] = "its device agent gets no video";

// "Dropped <count> alert(s) of camera <uuid>: <reason>", and nothing else;
// the count is the first group.
inline std::regex dropReport(const std::string& uuid, const std::string& reason)
{
    const std::string literal = std::regex_replace(reason, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex("Dropped ([1-9][0-9]*) alerts? of camera " + uuid + ": " + literal);
}

// A report among texts: where it is, and the count it tells.
struct ReportFound
{
    size_t at = 0;
    size_t count = 0;
};

// The texts that match `report` (made by dropReport), in order.
inline std::vector<ReportFound> reportsMatching(const std::vector<std::string>& texts, const std::regex& report)
{
    std::vector<ReportFound> found;
    std::smatch match;
    for (size_t at = 0; at < texts.size(); ++at)
    {
        if (std::regex_match(texts[at], match, report))
            found.push_back({at, size_t(std::stoul(match[1].str()))});
    }
    return found;
}

// Publishes the cameras' alerts at their rates, each with an index of its
// own (its timestamp), and remembers whose each is and when it went out.
class Publisher
{
public:
    using Clock = std::chrono::steady_clock;

    struct Alert
    {
        const Camera* camera = nullptr;
        Clock::time_point published;
    };

    Publisher(const std::string& queue, std::vector<const Camera*> cameras):
        m_queue(queue), m_cameras(std::move(cameras))
    {
    }

    // The next alert of the camera.
    void publish(const Camera& camera)
    {
        const size_t index = [&] {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_alerts.push_back({&camera, Clock::now()});
            return m_alerts.size() - 1;
        }();
        m_client.publish("", m_queue, alertJson(camera.uuid, index));
    }

    // Step `step` of a ticker that runs 100 steps a second: the alerts due
    // by its end.
    void publishDue(long step)
    {
        for (const Camera* camera: m_cameras)
        {
            const auto due = size_t(double(step + 1) * camera->alertsPerSecond / 100.0);
            while (m_sent[camera] < due)
            {
                publish(*camera);
                ++m_sent[camera];
            }
        }
    }

    // Publishes the alerts due in `seconds` at the cameras' rates, from a
    // thread of its own; returns whether they went out within `timeout`.
    bool publishFor(int seconds, std::chrono::milliseconds timeout)
    {
        using namespace std::chrono_literals;
        const long steps = long(seconds) * 100;
        std::atomic<long> stepsDone{0};
        veltrona::test::Ticker ticker(10ms, [&](long step) {
            publishDue(step);
            stepsDone = step + 1;
        }, steps);
        return veltrona::test::pollUntil([&] { return stepsDone >= steps; }, timeout, 100ms);
    }

    std::vector<Alert> alerts() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_alerts;
    }

private:
    const std::string m_queue;
    const std::vector<const Camera*> m_cameras;
    veltrona::test::BrokerClient m_client;
    std::map<const Camera*, size_t> m_sent;
    mutable std::mutex m_mutex;
    std::vector<Alert> m_alerts;
};

// Samples how many messages of the queue are ready (not yet delivered to a
// consumer) every half second, on a connection of its own, from a thread of
// its own, until stop().
class QueueDepth
{
public:
    explicit QueueDepth(const std::string& queue)
    {
        using namespace std::chrono_literals;
        m_ticker = std::make_unique<veltrona::test::Ticker>(500ms, [this, queue](long) {
            try
            {
                const uint32_t ready = m_client.messageCount(queue);
                m_max = std::max(m_max.load(), ready);
                ++m_samples;
            }
            catch (const std::exception&)
            {
                ++m_failures;
            }
        });
    }

    // Returns once the last sample is taken.
    void stop() { m_ticker.reset(); }

    uint32_t max() const { return m_max; }
    size_t samples() const { return m_samples; }
    size_t failures() const { return m_failures; }

private:
    veltrona::test::BrokerClient m_client;
    std::atomic<uint32_t> m_max{0};
    std::atomic<size_t> m_samples{0};
    std::atomic<size_t> m_failures{0};
    std::unique_ptr<veltrona::test::Ticker> m_ticker; //< Last: stops before the rest goes.
};

// Feeds the cameras' video at their frame rates, one frame at a time, from
// one thread for all of them, for at most `steps` thirtieths of a second.
inline std::unique_ptr<veltrona::test::Ticker> startVideo(
    veltrona::host::PluginHost& host, const std::vector<const Camera*>& cameras, long steps)
{
    return std::make_unique<veltrona::test::Ticker>(std::chrono::microseconds(1'000'000 / 30), [&host, cameras](long step) {
        for (const Camera* camera: cameras)
        {
            if (camera->fps != 0 && step % (30 / camera->fps) == 0)
                host.pushFrames(camera->id(), 1);
        }
    }, steps);
}

// The median, 95th percentile and largest of the values, in seconds.
inline std::string figures(const std::vector<double>& values)
{
    if (values.empty())
        return "none";
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return "median " + std::to_string(sorted[sorted.size() / 2]) + " s, p95 "
        + std::to_string(sorted[sorted.size() * 95 / 100]) + " s, max " + std::to_string(sorted.back()) + " s";
}

} // namespace relaybus_test
