// Server-side receivers for the unit tests: they collect what an Engine or a
// device agent hands to the server.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nx/sdk/analytics/i_plugin.h>

namespace relaybus_test {

struct Diagnostic
{
    nx::sdk::IPluginDiagnosticEvent::Level level;
    std::string caption;
    std::string description;
};

class EngineHandler: public nx::sdk::analytics::IEngine::IHandler
{
public:
    void handlePluginDiagnosticEvent(nx::sdk::IPluginDiagnosticEvent* event) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        events.push_back({event->level(), event->caption(), event->description()});
    }

    std::vector<Diagnostic> diagnostics() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::vector<std::string> descriptions() const
    {
        std::vector<std::string> result;
        for (const auto& event: diagnostics())
            result.push_back(event.description);
        return result;
    }

private:
    mutable std::mutex mutex;
    std::vector<Diagnostic> events;
};

// One metadata packet as the server saw it.
struct Packet
{
    nx::sdk::analytics::IMetadataPacket::Kind kind;
    int64_t timestampUs = 0;
    std::vector<std::string> typeIds;
};

class AgentHandler: public nx::sdk::analytics::IDeviceAgent::IHandler
{
public:
    void handleMetadata(nx::sdk::analytics::IMetadataPacket* packet) override
    {
        using namespace nx::sdk::analytics;
        Packet seen{packet->kind(), packet->timestampUs(), {}};
        for (int i = 0; i < packet->count(); ++i)
        {
            if (packet->kind() == IMetadataPacket::Kind::object)
            {
                const auto item = nx::sdk::toPtr(static_cast<IObjectMetadataPacket*>(packet)->at(i));
                seen.typeIds.push_back(item->typeId());
            }
            else
            {
                const auto item = nx::sdk::toPtr(static_cast<IEventMetadataPacket*>(packet)->at(i));
                seen.typeIds.push_back(item->typeId());
            }
        }
        packets.push_back(std::move(seen));
    }

    void handlePluginDiagnosticEvent(nx::sdk::IPluginDiagnosticEvent* /*event*/) override {}

    std::vector<Packet> packets;
};

} // namespace relaybus_test
