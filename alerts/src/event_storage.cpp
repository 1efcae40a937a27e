#include <veltrona/storage/event_storage.h>

#include <utility>

namespace veltrona::storage {

void EventStorage::addEvent(EventInfo event)
{
    const std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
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
    return result;
}

} // namespace veltrona::storage
