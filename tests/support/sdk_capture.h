// What a plugin's objects hand to the server, and what they print, collected
// for in-process tests: the diagnostic events of an Engine, the metadata
// packets of a device agent, the lines of the SDK's print facility.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <nx/sdk/analytics/i_plugin.h>

namespace veltrona::test {

struct DiagnosticEvent
{
    nx::sdk::IPluginDiagnosticEvent::Level level;
    std::string caption;
    std::string description;
};

// Collects the diagnostic events an Engine sends; any thread.
class DiagnosticCollector: public nx::sdk::analytics::IEngine::IHandler
{
public:
    void handlePluginDiagnosticEvent(nx::sdk::IPluginDiagnosticEvent* event) override;

    std::vector<DiagnosticEvent> events() const;
    std::vector<std::string> descriptions() const;
    // True when every event so far has the level error and the caption "Error".
    bool allErrorsCaptionedError() const;
    // Waits until at least `count` events have come; false at the timeout.
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<DiagnosticEvent> m_events;
};

// One metadata packet as the server saw it.
struct MetadataPacketSeen
{
    nx::sdk::analytics::IMetadataPacket::Kind kind;
    int64_t timestampUs = 0;
    std::vector<std::string> typeIds; //< Of its items, in order.
};

// Collects the metadata packets of a device agent, which hands them over on
// the thread that pushes its frames: read `packets` on that thread.
class MetadataCollector: public nx::sdk::analytics::IDeviceAgent::IHandler
{
public:
    void handleMetadata(nx::sdk::analytics::IMetadataPacket* packet) override;
    void handlePluginDiagnosticEvent(nx::sdk::IPluginDiagnosticEvent* /*event*/) override {}

    std::vector<MetadataPacketSeen> packets;
};

// Captures what the print facility writes while it lives (it restores
// standard error at the end); readable from any thread.
class PrintCapture
{
public:
    PrintCapture();
    ~PrintCapture();
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;

    // Everything written, prefixes included.
    std::string text() const;
    // The lines without their "[source] " prefix.
    std::vector<std::string> lines() const;
    // The stream the facility writes to, to give it back after a test lent
    // the facility another one.
    std::ostream& stream() { return m_stream; }

private:
    class Buffer: public std::streambuf
    {
    public:
        std::string text() const;

    protected:
        int overflow(int c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        mutable std::mutex m_mutex;
        std::string m_text;
    };

    Buffer m_buffer;
    std::ostream m_stream;
};

} // namespace veltrona::test
