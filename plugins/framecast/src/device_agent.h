// The device agent of one camera: every compressed video packet becomes one
// frame message in the Engine's frame store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nx/sdk/analytics/consuming_device_agent.h>

#include "data_storage.h"

namespace veltrona::vms_server_plugins::streaming_plugin {

class Engine;

// The camera id as it goes into the frame messages: the first "{" and the
// first "}" removed.
std::string frameDeviceId(const std::string& cameraId);

// One frame message: device id, "#", the counter in at least ten digits
// (zero-padded), "#", then the packet bytes unchanged.
std::string makeFrameMessage(const std::string& deviceId, uint64_t counter, const char* data, size_t size);

class DeviceAgent: public nx::sdk::analytics::ConsumingDeviceAgent
{
public:
    DeviceAgent(Engine* engine, const nx::sdk::IDeviceInfo* deviceInfo, std::shared_ptr<DataStorage> dataStorage);
    ~DeviceAgent() override;

protected:
    void neededMetadataTypesChanged(const nx::sdk::analytics::IMetadataTypes* neededMetadataTypes) override;
    std::string manifestString() const override;
    bool pushCompressedVideoFrame(const nx::sdk::analytics::ICompressedVideoPacket* videoPacket) override;

private:
    Engine* const engine;
    std::shared_ptr<DataStorage> dataStorage;
    // The server hands one packet at a time to an agent.
    uint64_t frameCounter = 0;
    const std::string deviceId;
};

} // namespace veltrona::vms_server_plugins::streaming_plugin
