/*
 * Emits one camera's stored alerts as metadata, paced by its video frames: there is no thread or
 * timer here. While an agent lives, its camera id is registered with the Engine, and the poller
 * stores alerts only for registered cameras. A frame can take an alert out of newEvents, turn it
 * into packets and hand it on to emittedEvents, from which the poller takes it to delete it. Both
 * stores are shared with the Engine and its other agents.
 */
#include "device_agent.h"

#include <chrono>
#include <exception>

#include <veltrona/storage/metadata_packets.h>
#include <veltrona/utils.h>

#include "engine.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {

namespace {

std::string cameraId(const nx::sdk::IDeviceInfo* deviceInfo)
{
    // A std::string must not be built from a null pointer, so missing info or a null id gives an
    // empty id.
    const char* id = deviceInfo != nullptr ? deviceInfo->id() : nullptr;
    return id != nullptr ? id : "";
}

} // namespace

DeviceAgent::DeviceAgent(
    Engine* engine,
    const nx::sdk::IDeviceInfo* deviceInfo,
    std::shared_ptr<storage::EventStorage> newEvents,
    std::shared_ptr<storage::EventStorage> emittedEvents,
    std::shared_ptr<storage::CategorySet> eventKinds,
    std::shared_ptr<storage::CategorySet> objectCategories)
    :
    ConsumingDeviceAgent(deviceInfo, /*enableOutput*/ true, /*printPrefix*/ ""),
    engine(engine),
    newEvents(std::move(newEvents)),
    emittedEvents(std::move(emittedEvents)),
    eventKinds(std::move(eventKinds)),
    objectCategories(std::move(objectCategories)),
    deviceId(stripBraces(cameraId(deviceInfo)))
{
    if (engine != nullptr)
        engine->registerDevice(deviceId);
}

DeviceAgent::~DeviceAgent()
{
    if (engine != nullptr)
        engine->unregisterDevice(deviceId);
}

std::string DeviceAgent::stripBraces(std::string id)
{
    // "{ab-12}" becomes "ab-12"; an id without braces passes unchanged.
    if (const size_t open = id.find('{'); open != std::string::npos)
        id.erase(open, 1);
    if (const size_t close = id.find('}'); close != std::string::npos)
        id.erase(close, 1);
    return id;
}

void DeviceAgent::neededMetadataTypesChanged(const nx::sdk::analytics::IMetadataTypes* /*neededMetadataTypes*/)
{
}

std::string DeviceAgent::manifestString() const
{
    return storage::buildDeviceAgentManifest(eventKinds, objectCategories);
}

bool DeviceAgent::pushUncompressedVideoFrame(const nx::sdk::analytics::IUncompressedVideoFrame* /*videoFrame*/)
{
    // Once a second: the Engine learns that the camera gets video, and
    // tells what the store dropped when a report of it is due.
    const auto now = std::chrono::steady_clock::now();
    if (engine != nullptr && (frameCounter == 0 || now - videoToldAt >= std::chrono::seconds(1)))
    {
        videoToldAt = now;
        engine->sawVideo(deviceId, now);
        engine->dropReports().flush();
    }
    // Frames 0, 10, 20 and so on: at 25 frames a second, at most five alerts go out in two
    // seconds.
    if (frameCounter % 10 == 0)
    {
        try
        {
            emitStoredEvent();
        }
        catch (const std::exception& error)
        {
            // Only exhaustion of memory gets here; the frame still counts.
            utils::print(std::string("Cannot emit an alert: ") + error.what());
        }
    }
    ++frameCounter;
    return true;
}

void DeviceAgent::emitStoredEvent()
{
    // Spares the exception in the usual empty case. The poller can let a waiting alert go between
    // this check and the take, so the catch below is still needed.
    if (!newEvents->hasEventForDevice(deviceId))
        return;

    storage::EventInfo event;
    try
    {
        event = newEvents->takeEventForDevice(deviceId);
    }
    catch (const storage::NotFoundEventInfo&)
    {
        utils::print("Not found event");
        return;
    }

    const bool saveDetectedObjects = engine != nullptr && engine->getSaveDetectedObjects();
    const bool saveRejectedEvents = engine != nullptr && engine->getSaveRejectedEvents();
    for (auto& packet: storage::buildMetadataPackets(event, saveDetectedObjects, saveRejectedEvents))
        pushMetadataPacket(packet.releasePtr());

    // Queued for deletion only once all its packets are out.
    emittedEvents->addEvent(std::move(event));
}

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
