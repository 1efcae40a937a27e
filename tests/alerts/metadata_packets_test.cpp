/*
 * Checks how one alert record becomes analytics metadata packets: first an object packet, then,
 * depending on flags, an event packet. The tests build an EventInfo with the two fixture
 * functions, pass it to buildMetadataPackets with two flags (save detections, save rejected
 * events), and unpack the result through objectsOf and eventsOf. Those two check the packet's kind
 * before casting it, so the tests rely on the order of the packets. The tests share no state; each
 * changes its own copy of the fixture record.
 */
#include <veltrona/storage/metadata_packets.h>

#include <set>

#include <gtest/gtest.h>

namespace veltrona::storage {
namespace {

using namespace nx::sdk;
using namespace nx::sdk::analytics;

// The one attribute set here tells detections apart from the object made from the indicators,
// which is expected to have none.
DetectedObject detection(const std::string& type, float confidence, PercentBox box)
{
    DetectedObject object;
    object.type = type;
    object.confidence = confidence;
    object.box = box;
    object.attributes["Score"] = "85%";
    return object;
}

// The tests' expected values follow from these numbers: the timestamp divided by 10 gives
// microseconds, the duration is multiplied by 1'000'000, and the two detections plus the
// indicators box make three objects. The mixed case of "Car" and the space in "Left Object"
// exercise the building of type ids: "car" and "leftobject".
EventInfo alert(bool accepted)
{
    EventInfo event;
    event.cameraUuid = "camera";
    event.timestamp = 17'000'000'000'000'000;
    event.alertType = "Left Object";
    event.description = "\nAlertType: Left Object\nMatchedRules: R\n";
    event.durationSec = 3;
    event.accepted = accepted;
    event.indicators = {10, 20, 60, 80};
    event.detectedObjects = {detection("Car", 0.85F, {1, 2, 3, 4}), detection("person", 0.5F, {})};
    return event;
}

// The items of a packet, each with a reference of its own.
template <class Packet, class Item>
std::vector<Ptr<const Item>> itemsOf(const IMetadataPacket* packet)
{
    // A failed cast is recorded without ending the test; the check of typed in the loop then
    // yields an empty list instead of dereferencing null.
    const auto* typed = dynamic_cast<const Packet*>(packet);
    EXPECT_NE(typed, nullptr);
    // The items hold their own references, so they stay valid after a temporary packet list, as in
    // objectsOf(buildMetadataPackets(...)[0]), is destroyed.
    std::vector<Ptr<const Item>> items;
    for (int i = 0; typed && i < typed->count(); ++i)
        items.push_back(toPtr(typed->at(i)));
    return items;
}

std::vector<Ptr<const IObjectMetadata>> objectsOf(const Ptr<IMetadataPacket>& packet)
{
    EXPECT_EQ(packet->kind(), IMetadataPacket::Kind::object);
    return itemsOf<IObjectMetadataPacket, IObjectMetadata>(packet.get());
}

std::vector<Ptr<const IEventMetadata>> eventsOf(const Ptr<IMetadataPacket>& packet)
{
    EXPECT_EQ(packet->kind(), IMetadataPacket::Kind::event);
    return itemsOf<IEventMetadataPacket, IEventMetadata>(packet.get());
}

// Compares floats exactly, so expected values must be rounded as the result is: an integer
// difference divided once by 100.0F. Subtracting two fractions could differ in the last bit.
void expectRect(const Rect& rect, float x, float y, float width, float height)
{
    EXPECT_EQ(rect.x, x);
    EXPECT_EQ(rect.y, y);
    EXPECT_EQ(rect.width, width);
    EXPECT_EQ(rect.height, height);
}

TEST(BuildMetadataPackets, acceptedAlertWithDetectionsGivesBothPackets)
{
    const auto packets = buildMetadataPackets(alert(/*accepted*/ true), true, false);
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& packet: packets)
    {
        // The loop variable is a reference and takes no count of its own, so 1 means that the
        // returned list is the sole owner.
        EXPECT_EQ(packet->refCount(), 1);
        EXPECT_EQ(packet->timestampUs(), 1'700'000'000'000'000);
        EXPECT_EQ(packet->durationUs(), 3'000'000);
    }

    // Detections come first in their original order, and the object for the alert itself comes
    // last. The box {1, 2, 3, 4} holds two corners, so its width is 3 - 1 = 2 percent, or 0.02.
    const auto objects = objectsOf(packets[0]);
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_STREQ(objects[0]->typeId(), "veltrona.object.car");
    EXPECT_EQ(objects[0]->confidence(), 0.85F);
    expectRect(objects[0]->boundingBox(), 1 / 100.0F, 2 / 100.0F, 2 / 100.0F, 2 / 100.0F);
    EXPECT_STREQ(objects[1]->typeId(), "veltrona.object.person");
    expectRect(objects[1]->boundingBox(), 0, 0, 0, 0);
    EXPECT_STREQ(objects[2]->typeId(), "veltrona.event.leftobject");
    EXPECT_EQ(objects[2]->confidence(), 1.0F);
    EXPECT_EQ(objects[2]->attributeCount(), 0);
    expectRect(objects[2]->boundingBox(), 10 / 100.0F, 20 / 100.0F, 50 / 100.0F, 60 / 100.0F);

    const auto events = eventsOf(packets[1]);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_STREQ(events[0]->typeId(), "veltrona.analitics.newEvent");
    EXPECT_STREQ(events[0]->caption(), "Left Object");
    EXPECT_STREQ(events[0]->description(), "\nAlertType: Left Object\nMatchedRules: R\n");
    EXPECT_STREQ(events[0]->key(), "Left Object");
    EXPECT_TRUE(events[0]->isActive());
    EXPECT_EQ(events[0]->confidence(), 1.0F);
    EXPECT_EQ(events[0]->attributeCount(), 0);

    // Three objects and one event must give four distinct track ids, none of them the default
    // Uuid.
    std::set<Uuid> trackIds{events[0]->trackId()};
    for (const auto& object: objects)
        trackIds.insert(object->trackId());
    EXPECT_EQ(trackIds.size(), 4u);
    EXPECT_EQ(trackIds.count(Uuid()), 0u);
}

TEST(BuildMetadataPackets, flagsChooseDetectionsAndTheEventPacket)
{
    struct Case
    {
        bool accepted;
        bool saveDetectedObjects;
        bool saveRejectedEvents;
        // 3 is both detections plus the indicators object; 1 is the indicators object alone, which
        // does not depend on the flags.
        size_t objectCount;
        // 2 when the alert is accepted or rejected events are saved, otherwise 1: the object
        // packet remains even for a rejected alert.
        size_t packetCount;
    };
    const Case cases[] = {
        {true, false, false, 1, 2},
        {true, true, true, 3, 2},
        {false, true, false, 3, 1},
        {false, false, true, 1, 2},
        {false, false, false, 1, 1},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(testing::Message() << c.accepted << c.saveDetectedObjects << c.saveRejectedEvents);
        const auto packets = buildMetadataPackets(alert(c.accepted), c.saveDetectedObjects, c.saveRejectedEvents);
        ASSERT_EQ(packets.size(), c.packetCount);
        const auto objects = objectsOf(packets[0]);
        ASSERT_EQ(objects.size(), c.objectCount);
        EXPECT_STREQ(objects.back()->typeId(), "veltrona.event.leftobject");
        if (c.packetCount == 2)
        {
            // Holds for the rejected alert in the fourth case too: rejection does not make the
            // event inactive.
            EXPECT_TRUE(eventsOf(packets[1]).at(0)->isActive());
        }
    }
}

TEST(BuildMetadataPackets, attributesAreTextsInNameOrder)
{
    EventInfo event = alert(false);
    // "Score" is set first, then the plate, then the brand, so the expected order cannot come from
    // the order of insertion.
    DetectedObject plate = detection("car", 0.85F, {});
    plate.attributes["Car plate"] = "AB123CD";
    plate.attributes["Car brand"] = "Toyota";
    event.detectedObjects = {plate};

    const auto objects = objectsOf(buildMetadataPackets(event, true, false)[0]);
    ASSERT_EQ(objects[0]->attributeCount(), 3);
    EXPECT_EQ(objects[0]->confidence(), 0.85F);
    const std::pair<std::string, std::string> expected[] = {
        {"Car brand", "Toyota"}, {"Car plate", "AB123CD"}, {"Score", "85%"}};
    for (int i = 0; i < 3; ++i)
    {
        const auto attribute = toPtr(objects[0]->attribute(i));
        EXPECT_EQ(attribute->type(), IAttribute::Type::string);
        EXPECT_EQ(attribute->name(), expected[i].first);
        EXPECT_EQ(attribute->value(), expected[i].second);
        EXPECT_EQ(attribute->confidence(), 1.0F);
    }
}

TEST(BuildMetadataPackets, boxesBecomeFractionsWithoutClampingOrReordering)
{
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    struct Case
    {
        PercentBox box;
        Rect rect;
    };
    // Swapped corners keep their sign: x from 60 to 10 gives a width of -0.5. Values outside 0 to
    // 100 pass through: -50 to 150 gives a width of 2.0.
    const Case cases[] = {
        {{10, 20, 60, 80}, {0.1F, 0.2F, 0.5F, 0.6F}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{60, 20, 10, 80}, {0.6F, 0.2F, -0.5F, 0.6F}},
        {{-50, 0, 150, 100}, {-0.5F, 0, 2.0F, 1.0F}},
        // Differences beyond 32 bits wrap around as 32-bit integers do.
        {{kMin, 0, kMax, 0}, {kMin / 100.0F, 0, -1 / 100.0F, 0}},
        {{kMax, kMax, kMin, kMin}, {kMax / 100.0F, kMax / 100.0F, 1 / 100.0F, 1 / 100.0F}},
    };
    for (const Case& c: cases)
    {
        EventInfo event = alert(false);
        event.indicators = c.box;
        // With detections switched off, the indicators object is the only one, hence index 0.
        const auto objects = objectsOf(buildMetadataPackets(event, false, false)[0]);
        SCOPED_TRACE(testing::Message() << c.box.x1 << "," << c.box.y1 << "," << c.box.x2 << "," << c.box.y2);
        expectRect(objects[0]->boundingBox(), c.rect.x, c.rect.y, c.rect.width, c.rect.height);
    }
}

TEST(BuildMetadataPackets, timesAreConvertedToMicroseconds)
{
    // Division by 10 truncates toward zero: -15 becomes -1, not -2.
    const std::pair<int64_t, int64_t> timestamps[] = {
        {17'000'000'000'000'000, 1'700'000'000'000'000}, {0, 0}, {-10000, -1000}, {-15, -1},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 10}};
    // The largest duration gives about 2.1e15 microseconds, which needs a 64-bit product.
    const std::pair<int32_t, int64_t> durations[] = {
        {3, 3'000'000}, {0, 0}, {1024, 1'024'000'000},
        {std::numeric_limits<int32_t>::max(), int64_t{std::numeric_limits<int32_t>::max()} * 1'000'000}};
    // Every timestamp is paired with every duration, and the accepted alert yields both packets,
    // so the two must carry equal times.
    for (const auto& [timestamp, timestampUs]: timestamps)
    {
        for (const auto& [durationSec, durationUs]: durations)
        {
            EventInfo event = alert(true);
            event.timestamp = timestamp;
            event.durationSec = durationSec;
            for (const auto& packet: buildMetadataPackets(event, false, false))
            {
                EXPECT_EQ(packet->timestampUs(), timestampUs);
                EXPECT_EQ(packet->durationUs(), durationUs);
            }
        }
    }
}

// With no type text, the object's type id is just the prefix with its trailing dot, and the event
// is still sent, with an empty caption and key.
TEST(BuildMetadataPackets, emptyAlertTypeGivesABareTypeIdAndCaption)
{
    EventInfo event = alert(true);
    event.alertType = "";
    const auto packets = buildMetadataPackets(event, false, false);
    EXPECT_STREQ(objectsOf(packets[0]).at(0)->typeId(), "veltrona.event.");
    EXPECT_STREQ(eventsOf(packets[1]).at(0)->caption(), "");
    EXPECT_STREQ(eventsOf(packets[1]).at(0)->key(), "");
}

} // namespace
} // namespace veltrona::storage
