#include "device_agent.h"

#include <cstdio>
#include <utility>

#include "engine.h"

namespace veltrona::vms_server_plugins::streaming_plugin {

std::string frameDeviceId(const std::string& cameraId)
{
    std::string id = cameraId;
    const size_t open = id.find('{');
    if (open != std::string::npos)
        id.erase(open, 1);
    const size_t close = id.find('}');
    if (close != std::string::npos)
        id.erase(close, 1);
    return id;
}

std::string makeFrameMessage(const std::string& deviceId, uint64_t counter, const char* data, size_t size)
{
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%010llu", (unsigned long long) counter);

    std::string message;
    message.reserve(deviceId.size() + (size_t) length + 2 + size);
    message.append(deviceId);
    message.push_back('#');
    message.append(digits, (size_t) length);
    message.push_back('#');
    if (size > 0)
        message.append(data, size);
    return message;
}

DeviceAgent::DeviceAgent(
    Engine* engine, const nx::sdk::IDeviceInfo* deviceInfo, std::shared_ptr<DataStorage> dataStorage)
    :
    ConsumingDeviceAgent(deviceInfo, /*enableOutput*/ true, /*printPrefix*/ ""),
    engine(engine),
    dataStorage(std::move(dataStorage)),
    deviceId(frameDeviceId(deviceInfo && deviceInfo->id() ? deviceInfo->id() : ""))
{
}

DeviceAgent::~DeviceAgent() = default;

void DeviceAgent::neededMetadataTypesChanged(const nx::sdk::analytics::IMetadataTypes* /*neededMetadataTypes*/)
{
}

std::string DeviceAgent::manifestString() const
{
    return "{}";
}

bool DeviceAgent::pushCompressedVideoFrame(const nx::sdk::analytics::ICompressedVideoPacket* videoPacket)
{
    ++frameCounter;
    try
    {
        const int size = videoPacket->dataSize();
        const char* data = videoPacket->data();
        std::string message = makeFrameMessage(
            deviceId, frameCounter, data, (size > 0 && data) ? (size_t) size : 0);
        dataStorage->push(std::move(message));
    }
    catch (const DataStorageFull& e)
    {
        engine->reportError(e.what());
    }
    catch (const std::exception& e)
    {
        // A packet that cannot be turned into a message (out of memory) is
        // dropped; the video goes on.
        engine->reportError(std::string("Frame dropped: ") + e.what());
    }
    return true;
}

} // namespace veltrona::vms_server_plugins::streaming_plugin
