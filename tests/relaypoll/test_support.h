// Helpers shared by the relaypoll tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nx/kit/debug.h>
#include <nx/sdk/analytics/i_plugin.h>

namespace veltrona::test {

// Collects the descriptions of the diagnostic events an Engine sends.
class DiagnosticCollector: public nx::sdk::analytics::IEngine::IHandler
{
public:
    void handlePluginDiagnosticEvent(nx::sdk::IPluginDiagnosticEvent* event) override
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_captions.push_back(event->caption());
            m_descriptions.push_back(event->description());
            m_levels.push_back(event->level());
        }
        m_changed.notify_all();
    }

    std::vector<std::string> descriptions() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_descriptions;
    }

    bool allErrorsCaptionedError() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_captions.size(); ++i)
        {
            if (m_captions[i] != "Error" || m_levels[i] != nx::sdk::IPluginDiagnosticEvent::Level::error)
                return false;
        }
        return true;
    }

    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&]() { return m_descriptions.size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_captions;
    std::vector<std::string> m_descriptions;
    std::vector<nx::sdk::IPluginDiagnosticEvent::Level> m_levels;
};

// Captures the lines of the print facility while it lives.
class PrintCapture
{
public:
    PrintCapture() { nx::kit::debug::setPrintStream(&m_stream); }
    ~PrintCapture() { nx::kit::debug::setPrintStream(nullptr); }

    // Lines without their prefix; read only while nothing else prints.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::istringstream in(m_stream.str());
        for (std::string line; std::getline(in, line);)
        {
            const size_t end = line.find("] ");
            result.push_back(line.rfind('[', 0) == 0 && end != std::string::npos ? line.substr(end + 2) : line);
        }
        return result;
    }

private:
    std::ostringstream m_stream;
};

// An alert document of the analytics server.
inline std::string alertDocument(
    const std::string& cameraId,
    int64_t timestampMs,
    const std::string& alertType = "Tripwire",
    bool accepted = true)
{
    return R"({"Identification":{"AlertCategory":"Video","AlertType":")" + alertType + R"("},)"
        R"("Video":{"CameraUUID":")" + cameraId + R"(","Timestamp":)" + std::to_string(timestampMs)
        + R"(,"MatchedRules":"Rule 1","Accepted":)" + (accepted ? "true" : "false")
        + R"(,"DeepLearningResults":[{"Detected":[{"Type":"LPR_AB123CD_Toyota","Score":87,"x1":10,"y1":20,"x2":60,"y2":80}]}],)"
        R"(")" + alertType + R"(":{"Indicators":[[5,6,45,56]]}}})";
}

// The JSON document (an object) with blanks before its closing brace, so
// that it has exactly size bytes (at least its own length).
inline std::string paddedTo(const std::string& document, size_t size)
{
    if (size <= document.size())
        return document;
    return document.substr(0, document.size() - 1) + std::string(size - document.size(), ' ') + "}";
}

} // namespace veltrona::test
