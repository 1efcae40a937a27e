// The device agent of one camera: declares the camera's types and, on every
// tenth video frame, shows one stored alert of the camera and queues it for
// deletion on the alert server. Once a second it tells the Engine that its
// camera gets video.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nx/sdk/analytics/consuming_device_agent.h>

#include <veltrona/storage/event_storage.h>
#include <veltrona/storage/type_catalog.h>

namespace veltrona::vms_server_plugins::relaypoll_plugin {

class Engine;

class DeviceAgent: public nx::sdk::analytics::ConsumingDeviceAgent
{
public:
    DeviceAgent(
        Engine* engine,
        const nx::sdk::IDeviceInfo* deviceInfo,
        std::shared_ptr<storage::EventStorage> newEvents,
        std::shared_ptr<storage::EventStorage> emittedEvents,
        std::shared_ptr<storage::CategorySet> eventKinds,
        std::shared_ptr<storage::CategorySet> objectCategories);
    ~DeviceAgent() override;

    // The camera id without its braces.
    const std::string& getDeviceId() const { return deviceId; }

    // The id the server gives with its first "{" and first "}" removed.
    static std::string stripBraces(std::string id);

protected:
    void neededMetadataTypesChanged(const nx::sdk::analytics::IMetadataTypes* neededMetadataTypes) override;
    std::string manifestString() const override;
    bool pushUncompressedVideoFrame(const nx::sdk::analytics::IUncompressedVideoFrame* videoFrame) override;

private:
    void emitStoredEvent();

private:
    Engine* const engine;
    const std::shared_ptr<storage::EventStorage> newEvents;
    const std::shared_ptr<storage::EventStorage> emittedEvents;
    const std::shared_ptr<storage::CategorySet> eventKinds;
    const std::shared_ptr<storage::CategorySet> objectCategories;
    const std::string deviceId;
    uint64_t frameCounter = 0;
    // When the Engine was last told of this agent's video.
    std::chrono::steady_clock::time_point videoToldAt;
};

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
