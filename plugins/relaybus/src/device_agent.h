// One device agent per camera: uses the video frames as a clock and, on every
// tenth frame, turns one pending alert of its camera into metadata packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nx/sdk/analytics/consuming_device_agent.h>

#include <veltrona/storage/event_storage.h>
#include <veltrona/storage/type_catalog.h>

namespace veltrona::vms_server_plugins::relaybus_plugin {

class Engine;

// The camera id with its first "{" removed, then the first "}" of the rest.
std::string stripBraces(std::string cameraId);

class DeviceAgent: public nx::sdk::analytics::ConsumingDeviceAgent
{
public:
    // Registers the camera with the Engine, and holds a reference to the
    // Engine until the agent is gone.
    DeviceAgent(
        Engine* engine,
        const nx::sdk::IDeviceInfo* deviceInfo,
        std::shared_ptr<storage::EventStorage> eventStorage,
        std::shared_ptr<storage::CategorySet> eventKinds,
        std::shared_ptr<storage::CategorySet> objectCategories);
    ~DeviceAgent() override;

protected:
    void neededMetadataTypesChanged(const nx::sdk::analytics::IMetadataTypes* neededMetadataTypes) override;
    std::string manifestString() const override;
    bool pushUncompressedVideoFrame(const nx::sdk::analytics::IUncompressedVideoFrame* videoFrame) override;

private:
    void emitPendingAlert();

    Engine* const engine;
    std::shared_ptr<storage::EventStorage> eventStorage;
    std::shared_ptr<storage::CategorySet> eventKinds;
    std::shared_ptr<storage::CategorySet> objectCategories;
    const std::string deviceId;
    uint64_t frameCounter = 0;
    // When the Engine was last told of this agent's video.
    std::chrono::steady_clock::time_point videoToldAt;
};

} // namespace veltrona::vms_server_plugins::relaybus_plugin
