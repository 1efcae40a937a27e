#include "device_agent.h"

#include <chrono>
#include <exception>

#include <veltrona/storage/metadata_packets.h>
#include <veltrona/utils.h>

#include "engine.h"

namespace veltrona::vms_server_plugins::relaybus_plugin {

using namespace nx::sdk;
using namespace nx::sdk::analytics;

std::string stripBraces(std::string cameraId)
{
    if (const size_t open = cameraId.find('{'); open != std::string::npos)
        cameraId.erase(open, 1);
    if (const size_t close = cameraId.find('}'); close != std::string::npos)
        cameraId.erase(close, 1);
    return cameraId;
}

namespace {

std::string cameraIdOf(const IDeviceInfo* deviceInfo)
{
    return deviceInfo && deviceInfo->id() ? deviceInfo->id() : "";
}

} // namespace

DeviceAgent::DeviceAgent(
    Engine* engine,
    const IDeviceInfo* deviceInfo,
    std::shared_ptr<storage::EventStorage> eventStorage,
    std::shared_ptr<storage::CategorySet> eventKinds,
    std::shared_ptr<storage::CategorySet> objectCategories)
    :
    ConsumingDeviceAgent(deviceInfo, /*enableOutput*/ true),
    engine(engine),
    eventStorage(std::move(eventStorage)),
    eventKinds(std::move(eventKinds)),
    objectCategories(std::move(objectCategories)),
    deviceId(stripBraces(cameraIdOf(deviceInfo)))
{
    engine->registerDevice(deviceId);
    engine->addRef();
}

DeviceAgent::~DeviceAgent()
{
    engine->unregisterDevice(deviceId);
    engine->releaseRef();
}

void DeviceAgent::neededMetadataTypesChanged(const IMetadataTypes* /*neededMetadataTypes*/)
{
}

std::string DeviceAgent::manifestString() const
{
    return storage::buildDeviceAgentManifest(eventKinds, objectCategories);
}

bool DeviceAgent::pushUncompressedVideoFrame(const IUncompressedVideoFrame* /*videoFrame*/)
{
    // Once a second: the Engine learns that the camera gets video, and
    // tells what the store dropped when a report of it is due.
    const auto now = std::chrono::steady_clock::now();
    if (frameCounter == 0 || now - videoToldAt >= std::chrono::seconds(1))
    {
        videoToldAt = now;
        engine->sawVideo(deviceId, now);
        engine->dropReports().flush();
    }
    if (frameCounter % 10 == 0)
        emitPendingAlert();
    ++frameCounter;
    return true;
}

void DeviceAgent::emitPendingAlert()
{
    try
    {
        if (!eventStorage->hasEventForDevice(deviceId))
            return;
        const storage::EventInfo event = eventStorage->takeEventForDevice(deviceId);
        auto packets = storage::buildMetadataPackets(
            event, engine->saveDetectedObjects.load(), engine->saveRejectedEvents.load());
        for (auto& packet: packets)
            pushMetadataPacket(packet.releasePtr());
    }
    catch (const storage::NotFoundEventInfo&)
    {
        // Another agent of the same camera took it first.
        utils::print("Not found event");
    }
    catch (const std::exception& e)
    {
        utils::print(std::string("Cannot emit an alert: ") + e.what());
    }
}

} // namespace veltrona::vms_server_plugins::relaybus_plugin
