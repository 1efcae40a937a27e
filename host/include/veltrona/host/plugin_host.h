// Plays the VMS server for one plugin library: loads it by path, obtains an
// engine, passes settings, creates device agents and feeds them video. Every
// metadata packet and diagnostic event that comes back is written as one JSON
// line to the sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrona::host {

class PluginHost {
public:
    using LineSink = std::function<void(const std::string& line)>;

    // The sink is called from any thread (the server's threads and the
    // plugin's own); calls are serialised.
    explicit PluginHost(LineSink sink);
    ~PluginHost();

    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Loads the library (a path; a bare file name is one in the current
    // folder), checks its exports and obtains the plugin and one engine.
    // Throws std::runtime_error on failure.
    void load(const std::string& libraryPath);

    std::string sdkVersion() const;
    std::string pluginManifest() const;
    std::string engineManifest() const;
    std::string agentManifest(const std::string& cameraId) const;

    // Replaces the engine's settings; the engine applies them before this
    // returns. Throws when the engine answers with an error.
    void applySettings(const std::map<std::string, std::string>& settings);

    // Creates a device agent for the camera id (the server writes ids as
    // UUIDs in braces). Several agents of one camera id may exist.
    void addCamera(const std::string& cameraId);
    // Releases the oldest agent of that camera id; false when there is none.
    bool removeCamera(const std::string& cameraId);
    void removeAllCameras();
    std::vector<std::string> cameras() const;

    // Feeds uncompressed frames (the pixel format the engine asks for) to
    // every agent of the camera; returns how many were accepted.
    int pushFrames(const std::string& cameraId, int count);
    // Feeds compressed packets of the given size, filled with a pattern that
    // depends on the packet's number.
    int pushPackets(const std::string& cameraId, int count, size_t packetSize);
    // Feeds one compressed packet with the given bytes.
    bool pushPacket(const std::string& cameraId, const std::string& data);

    // Releases agents, engine and plugin, then unloads the library.
    void unload();

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// The packet bytes that pushPackets() sends as packet number `index` (from 0).
std::string packetPattern(int64_t index, size_t size);

// Collects the lines of a PluginHost for a test or a script and lets the
// caller wait for lines with a deadline.
class LineCollector {
public:
    PluginHost::LineSink sink();

    std::vector<std::string> lines() const;
    size_t count() const;
    // Waits until `predicate(lines)` holds or the timeout passes; returns the
    // predicate's last answer.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& predicate,
                 std::chrono::milliseconds timeout) const;
    // Waits until at least n lines contain the text.
    bool waitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout) const;
    size_t countContaining(const std::string& text) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    std::vector<std::string> m_lines;
};

}  // namespace veltrona::host
