// The cameras that have a device agent, as the Engine of an alert receiver
// keeps them: one entry per agent (a camera may have two while one replaces
// the other), and when each camera's agents last got video. Safe to use from
// any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace veltrona::storage {

class DeviceIds
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A camera whose agents got no frame for this long gets no video (an
    // agent tells its frames at most once a second).
    static constexpr std::chrono::seconds kNoVideoAfter{10};

    void add(const std::string& deviceId)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.push_back(deviceId);
    }

    // Removes one entry of the camera, if any.
    void remove(const std::string& deviceId)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = std::find(m_ids.begin(), m_ids.end(), deviceId);
        if (found != m_ids.end())
            m_ids.erase(found);
        if (std::find(m_ids.begin(), m_ids.end(), deviceId) == m_ids.end())
            m_lastVideo.erase(deviceId);
    }

    bool contains(const std::string& deviceId) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(m_ids.begin(), m_ids.end(), deviceId) != m_ids.end();
    }

    // The entries at the time of the call.
    std::vector<std::string> snapshot() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids;
    }

    // An agent of the camera got a frame at `now`.
    void sawVideo(const std::string& deviceId, TimePoint now)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (std::find(m_ids.begin(), m_ids.end(), deviceId) != m_ids.end())
            m_lastVideo[deviceId] = now;
    }

    // Whether an agent of the camera got a frame within kNoVideoAfter of
    // `now`.
    bool getsVideo(const std::string& deviceId, TimePoint now) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_lastVideo.find(deviceId);
        return found != m_lastVideo.end() && now - found->second < kNoVideoAfter;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_ids;
    std::unordered_map<std::string, TimePoint> m_lastVideo;
};

} // namespace veltrona::storage
