// The cameras that have a device agent, as the Engine of an alert receiver
// keeps them: one entry per agent (a camera may have two while one replaces
// the other), safe to use from any thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace veltrona::storage {

class DeviceIds
{
public:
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

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_ids;
};

} // namespace veltrona::storage
