#include <veltrona/storage/event_storage.h>

#include <algorithm>
#include <utility>

namespace veltrona::storage {

namespace {

// Heap bytes of a string beyond its object: none while it fits in place.
size_t heapBytes(const std::string& text)
{
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

} // namespace

size_t approximateSize(const EventInfo& event)
{
    // A node of the attribute map: its links and colour (32 bytes) and the
    // two strings.
    constexpr size_t kMapNode = 32 + 2 * sizeof(std::string);
    size_t size = sizeof(EventInfo) + heapBytes(event.cameraUuid) + heapBytes(event.alertType)
        + heapBytes(event.description) + heapBytes(event.matchedRules) + heapBytes(event.alertPath)
        + heapBytes(event.alertVideoPath) + event.detectedObjects.capacity() * sizeof(DetectedObject);
    for (const DetectedObject& object: event.detectedObjects)
    {
        size += heapBytes(object.type);
        for (const auto& [name, value]: object.attributes)
            size += kMapNode + heapBytes(name) + heapBytes(value);
    }
    return size;
}

void EventStorage::addEvent(EventInfo event)
{
    const size_t size = approximateSize(event);
    const std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
    bytes += size;
}

bool EventStorage::hasEventForDevice(const std::string& deviceId) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    for (const EventInfo& event: events)
    {
        if (event.cameraUuid == deviceId)
            return true;
    }
    return false;
}

EventInfo EventStorage::takeEventForDevice(const std::string& deviceId)
{
    const std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < events.size(); ++i)
    {
        if (events[i].cameraUuid != deviceId)
            continue;
        // The last record takes the place of the one taken.
        if (i + 1 != events.size())
            std::swap(events[i], events.back());
        EventInfo result = std::move(events.back());
        events.pop_back();
        bytes -= std::min(bytes, approximateSize(result));
        return result;
    }
    throw NotFoundEventInfo("Not found " + deviceId);
}

bool EventStorage::isEmpty() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return events.empty();
}

EventInfo EventStorage::takeLastEvent()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (events.empty())
        throw NotFoundEventInfo("Not found any event");
    EventInfo result = std::move(events.back());
    events.pop_back();
    bytes -= std::min(bytes, approximateSize(result));
    return result;
}

size_t EventStorage::size() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return events.size();
}

size_t EventStorage::approximateBytes() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

size_t EventStorage::removeEventsOfOtherDevices(const std::vector<std::string>& deviceIds)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto others = std::stable_partition(events.begin(), events.end(),
        [&](const EventInfo& event)
        {
            return std::find(deviceIds.begin(), deviceIds.end(), event.cameraUuid) != deviceIds.end();
        });
    const size_t removed = static_cast<size_t>(events.end() - others);
    for (auto it = others; it != events.end(); ++it)
        bytes -= std::min(bytes, approximateSize(*it));
    events.erase(others, events.end());
    return removed;
}

} // namespace veltrona::storage
