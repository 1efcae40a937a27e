/*
 * Converts one stored alert into metadata packets for the server. The object packet comes first
 * and holds the detected objects, if wanted, and then one object for the alert itself; an event
 * packet follows only for accepted alerts or when rejected ones are to be saved. Both packets
 * carry the same time and duration. Type ids come from the same helper and constants as the device
 * agent manifest, so the two must change together.
 */
#include <veltrona/storage/metadata_packets.h>

#include <nx/sdk/attribute.h>
#include <nx/sdk/uuid.h>

#include <veltrona/storage/type_catalog.h>

namespace veltrona::storage {

using namespace nx::sdk;
using namespace nx::sdk::analytics;

namespace {

// Corners in percent to a rectangle in fractions of the frame. The width and
// height are the 32-bit differences of the corners; they are formed in 64 bits
// and wrapped to 32, so extreme corners wrap instead of overflowing.
Rect toRect(const PercentBox& box)
{
    const auto width = static_cast<int32_t>(int64_t{box.x2} - int64_t{box.x1});
    const auto height = static_cast<int32_t>(int64_t{box.y2} - int64_t{box.y1});
    // Corners x1 = 25 and x2 = 75 give x = 0.25 and width = 0.5. Corners in reverse order give a
    // negative width or height.
    return Rect(
        static_cast<float>(box.x1) / 100.0F,
        static_cast<float>(box.y1) / 100.0F,
        static_cast<float>(width) / 100.0F,
        static_cast<float>(height) / 100.0F);
}

Ptr<ObjectMetadata> makeObject(const std::string& typeId, const PercentBox& box, float confidence)
{
    auto object = makePtr<ObjectMetadata>();
    object->setTypeId(typeId);
    // A new id per object, so objects are not linked into one track, not even those of the same
    // alert.
    object->setTrackId(UuidHelper::randomUuid());
    object->setBoundingBox(toRect(box));
    object->setConfidence(confidence);
    return object;
}

} // namespace

std::vector<Ptr<IMetadataPacket>> buildMetadataPackets(
    const EventInfo& event,
    bool saveDetectedObjects,
    bool saveRejectedEvents)
{
    // Ten timestamp units make one microsecond; the remainder is cut off, so 15 becomes 1.
    const int64_t timestampUs = event.timestamp / 10;
    // Widened before multiplying: 3000 seconds are 3000000000 microseconds, more than a signed
    // 32-bit value holds.
    const int64_t durationUs = int64_t{event.durationSec} * 1000000;

    std::vector<Ptr<IMetadataPacket>> packets;

    auto objectPacket = makePtr<ObjectMetadataPacket>();
    objectPacket->setTimestampUs(timestampUs);
    objectPacket->setDurationUs(durationUs);

    if (saveDetectedObjects)
    {
        for (const DetectedObject& detected: event.detectedObjects)
        {
            auto object = makeObject(
                makeTypeId(kObjectTypePrefix, detected.type), detected.box, detected.confidence);
            for (const auto& [name, value]: detected.attributes)
                object->addAttribute(makePtr<Attribute>(IAttribute::Type::string, name, value, 1.0F));
            objectPacket->addItem(object.get());
        }
    }

    // Added whatever the flags say, so the object packet has at least this item, and a rejected
    // alert that is not saved as an event still leaves an object.
    const auto alertObject = makeObject(makeTypeId(kEventTypePrefix, event.alertType), event.indicators, 1.0F);
    objectPacket->addItem(alertObject.get());
    packets.emplace_back(std::move(objectPacket));

    if (event.accepted || saveRejectedEvents)
    {
        auto eventMetadata = makePtr<EventMetadata>();
        // Every alert uses this single event type, the one the manifest declares; the kind of
        // alert is carried by the caption and key.
        eventMetadata->setTypeId(kNewEventTypeId);
        eventMetadata->setCaption(event.alertType);
        eventMetadata->setDescription(event.description);
        eventMetadata->setKey(event.alertType);
        eventMetadata->setIsActive(true);
        eventMetadata->setConfidence(1.0F);
        eventMetadata->setTrackId(UuidHelper::randomUuid());

        auto eventPacket = makePtr<EventMetadataPacket>();
        eventPacket->addItem(eventMetadata.get());
        eventPacket->setTimestampUs(timestampUs);
        eventPacket->setDurationUs(durationUs);
        packets.emplace_back(std::move(eventPacket));
    }

    return packets;
}

} // namespace veltrona::storage
