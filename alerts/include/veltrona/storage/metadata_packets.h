// One alert record to the metadata packets that a device agent sends.
#pragma once

#include <vector>

#include <nx/sdk/analytics/metadata.h>
#include <nx/sdk/interface.h>

#include <veltrona/storage/event_info.h>

namespace veltrona::storage {

// The object metadata packet (detections when saveDetectedObjects, then the
// alert's region), followed by the event metadata packet when the alert was
// accepted or saveRejectedEvents is set.
std::vector<nx::sdk::Ptr<nx::sdk::analytics::IMetadataPacket>> buildMetadataPackets(
    const EventInfo& event,
    bool saveDetectedObjects,
    bool saveRejectedEvents);

} // namespace veltrona::storage
