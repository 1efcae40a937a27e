/*
 * Base for a device agent that takes in packets and sends back metadata and diagnostic events.
 * Incoming packets are checked in pushDataPacket, then routed by kind to a video method whose bool
 * decides the returned result. The outgoing methods copy m_handler under m_mutex and call it after
 * unlocking, so a handler that calls setHandler does not deadlock. While no handler is set,
 * outgoing packets and events are dropped.
 */
#include <nx/sdk/analytics/consuming_device_agent.h>

#include <nx/kit/debug.h>

namespace nx::sdk::analytics {

// A null deviceInfo or a null id gives an empty m_deviceId, since a std::string cannot be built
// from a null pointer.
ConsumingDeviceAgent::ConsumingDeviceAgent(const IDeviceInfo* deviceInfo, bool enableOutput, std::string printPrefix)
    : m_enableOutput(enableOutput),
      m_printPrefix(printPrefix.empty() ? NX_PRINT_PREFIX : std::move(printPrefix)),
      m_deviceId(deviceInfo && deviceInfo->id() ? deviceInfo->id() : "")
{
}

ConsumingDeviceAgent::~ConsumingDeviceAgent() = default;

void ConsumingDeviceAgent::setHandler(IDeviceAgent::IHandler* handler)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = handler;
}

Result<void> ConsumingDeviceAgent::pushDataPacket(IDataPacket* dataPacket)
{
    if (!dataPacket) {
        if (m_enableOutput)
            nx::kit::debug::printLine(m_printPrefix, "Discarding a missing data packet");
        return Error(ErrorCode::invalidParams, "Missing data packet");
    }
    // Zero is accepted; only negative timestamps are refused, before a video method sees the
    // packet.
    if (dataPacket->timestampUs() < 0) {
        if (m_enableOutput) {
            nx::kit::debug::printLine(m_printPrefix,
                "Discarding a data packet with an invalid timestamp " + std::to_string(dataPacket->timestampUs()));
        }
        return Error(ErrorCode::invalidParams, "Invalid timestamp");
    }

    bool accepted = true;
    // The casts rely on kind() matching the real class of the packet, since static_cast checks
    // nothing at run time. A packet of kind other reaches no method and counts as accepted.
    switch (dataPacket->kind()) {
        case IDataPacket::Kind::compressedVideo:
            accepted = pushCompressedVideoFrame(static_cast<const ICompressedVideoPacket*>(dataPacket));
            break;
        case IDataPacket::Kind::uncompressedVideo:
            accepted = pushUncompressedVideoFrame(static_cast<const IUncompressedVideoFrame*>(dataPacket));
            break;
        case IDataPacket::Kind::other:
            break;
    }
    if (!accepted)
        return Error(ErrorCode::otherError, "The device agent refused the data packet");
    return {};
}

void ConsumingDeviceAgent::setNeededMetadataTypes(const IMetadataTypes* neededMetadataTypes)
{
    neededMetadataTypesChanged(neededMetadataTypes);
}

Result<const ISettingsResponse*> ConsumingDeviceAgent::setSettings(const StringMap& /*settings*/)
{
    return Result<const ISettingsResponse*>(nullptr);
}

bool ConsumingDeviceAgent::pushUncompressedVideoFrame(const IUncompressedVideoFrame* /*videoFrame*/)
{
    return true;
}

bool ConsumingDeviceAgent::pushCompressedVideoFrame(const ICompressedVideoPacket* /*videoPacket*/)
{
    return true;
}

void ConsumingDeviceAgent::neededMetadataTypesChanged(const IMetadataTypes* /*neededMetadataTypes*/)
{
}

void ConsumingDeviceAgent::pushMetadataPacket(IMetadataPacket* metadataPacket)
{
    if (!metadataPacket)
        return;
    // Owning the packet from here on releases it on every way out, also when no handler is set.
    const Ptr<IMetadataPacket> packet = toPtr(metadataPacket);  // the reference passed in
    IDeviceAgent::IHandler* handler = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        handler = m_handler;
    }
    if (handler)
        handler->handleMetadata(packet.get());
    else if (m_enableOutput)
        nx::kit::debug::printLine(m_printPrefix, "No handler for a metadata packet");
}

void ConsumingDeviceAgent::pushPluginDiagnosticEvent(
    IPluginDiagnosticEvent::Level level, const std::string& caption, const std::string& description)
{
    IDeviceAgent::IHandler* handler = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        handler = m_handler;
    }
    // Unlike a metadata packet, an event without a handler leaves no line in the output.
    if (!handler)
        return;
    const auto event = makePtr<PluginDiagnosticEvent>(level, caption, description);
    handler->handlePluginDiagnosticEvent(event.get());
}

}  // namespace nx::sdk::analytics
