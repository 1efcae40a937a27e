// Helpers of the tests that push many or large alerts through relaybus_plugin:
// alert documents by index, and a line sink that counts the alerts shown
// without keeping the lines (a backlog of a hundred thousand alerts gives
// some 200 MB of lines).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <alert_documents.h>
#include <host_lines.h>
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
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_diagnostics.push_back(std::move(description));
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
};

} // namespace relaybus_test
