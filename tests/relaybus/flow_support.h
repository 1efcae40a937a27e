// Helpers of the tests that push many or large alerts through relaybus_plugin:
// alert documents, a line sink that counts the alerts shown without keeping
// the lines (a backlog of a hundred thousand alerts gives some 200 MB of
// lines), and the resident memory of the test process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <veltrona/host/plugin_host.h>

namespace relaybus_test {

// The alerts carry timestamps from here on, one millisecond apart.
constexpr int64_t kFirstTimestampMs = 1'700'000'000'000;

// An accepted alert of the camera (its id without braces) with one
// number-plate detection, at kFirstTimestampMs + index.
inline std::string alertJson(const std::string& cameraUuid, size_t index)
{
    return R"({"Identification":{"AlertCategory":"Tripwire","AlertType":"Line Crossing"},)"
        R"("Tripwire":{"CameraUUID":")" + cameraUuid + R"(","Timestamp":)"
        + std::to_string(kFirstTimestampMs + int64_t(index))
        + R"(,"MatchedRules":"rule-7","Accepted":true,)"
          R"("DeepLearningResults":[{"Detected":[)"
          R"({"Type":"LPR_AB123CD_Toyota","Score":87,"x1":10,"y1":20,"x2":60,"y2":80}]}],)"
          R"("Line Crossing":{"Indicators":[[5,10,55,90]]}}})";
}

// Counts, per alert index, the object packets shown, and keeps the
// descriptions of the diagnostic events; the lines themselves are dropped.
class ShownAlerts
{
public:
    explicit ShownAlerts(size_t alerts): m_shown(alerts, 0) {}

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

    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            lock.unlock();
            const bool done = predicate();
            lock.lock();
            if (done)
                return true;
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout)
            {
                lock.unlock();
                return predicate();
            }
        }
    }

private:
    void take(const std::string& line)
    {
        if (line.find(R"("type":"objectPacket")") != std::string::npos)
        {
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
                    ++m_shown[size_t(index)];
                else
                    ++m_strangers;
                ++m_total;
                m_lastItems = items;
            }
            m_changed.notify_all();
        }
        else if (line.find(R"("type":"diagnosticEvent")") != std::string::npos)
        {
            const size_t at = line.find(R"("description":")");
            std::string description = at == std::string::npos ? line : line.substr(at + 15);
            if (!description.empty() && description.back() == '}')
                description.resize(description.size() - 2);
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_diagnostics.push_back(std::move(description));
            }
            m_changed.notify_all();
        }
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<uint16_t> m_shown;
    size_t m_total = 0;
    size_t m_strangers = 0;
    size_t m_lastItems = 0;
    std::vector<std::string> m_diagnostics;
};

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"); 0 when unknown.
inline size_t statusBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind(field, 0) == 0)
            return size_t(std::strtoull(line.c_str() + std::string(field).size(), nullptr, 10)) * 1024;
    }
    return 0;
}

// The peak of the resident memory from now on: resetPeak() makes the kernel
// start VmHWM again at the present VmRSS.
class ResidentPeak
{
public:
    ResidentPeak() { reset(); }

    void reset()
    {
        std::ofstream("/proc/self/clear_refs") << "5";
        m_base = statusBytes("VmRSS:");
    }

    size_t base() const { return m_base; }
    // How far the resident memory rose above the base since the reset.
    size_t growth() const
    {
        const size_t peak = statusBytes("VmHWM:");
        return peak > m_base ? peak - m_base : 0;
    }

private:
    size_t m_base = 0;
};

} // namespace relaybus_test
