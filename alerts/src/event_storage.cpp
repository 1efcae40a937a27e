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

EventStorage::EventStorage(): EventStorage(std::chrono::steady_clock::now)
{
}

EventStorage::EventStorage(Clock clock):
    clock(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now))
{
}

void EventStorage::addEvent(EventInfo event)
{
    const size_t size = approximateSize(event);
    const TimePoint now = clock();
    const std::lock_guard<std::mutex> lock(mutex);
    addLocked(std::move(event), size, now);
}

bool EventStorage::hasEventForDevice(const std::string& deviceId) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    for (const Entry& entry: events)
    {
        if (entry.event.cameraUuid == deviceId)
            return true;
    }
    return false;
}

EventInfo EventStorage::takeEventForDevice(const std::string& deviceId)
{
    const TimePoint now = clock();
    const std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < events.size(); ++i)
    {
        if (events[i].event.cameraUuid == deviceId)
            return removeLocked(i, Removal::take, now);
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
    const TimePoint now = clock();
    const std::lock_guard<std::mutex> lock(mutex);
    if (events.empty())
        throw NotFoundEventInfo("Not found any event");
    return removeLocked(events.size() - 1, Removal::take, now);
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
    return removeCamerasLocked(
        [&](const std::string& deviceId, const Camera&)
        {
            return std::find(deviceIds.begin(), deviceIds.end(), deviceId) == deviceIds.end();
        });
}

DroppedEvents EventStorage::addEventWithinShare(EventInfo event, const CameraShare& share)
{
    const size_t size = approximateSize(event);
    const TimePoint now = clock();
    const std::lock_guard<std::mutex> lock(mutex);
    const auto camera = addLocked(std::move(event), size, now);
    const std::string& deviceId = camera->first;
    DroppedEvents dropped;
    // The newest record has the highest arrival: the camera's oldest is
    // another one while the camera holds more than one.
    while (camera->second.events > 1
        && (camera->second.events > share.maxEvents || camera->second.bytes > share.maxBytes))
    {
        size_t oldest = events.size();
        for (size_t i = 0; i < events.size(); ++i)
        {
            if (events[i].event.cameraUuid == deviceId
                && (oldest == events.size() || events[i].arrival < events[oldest].arrival))
            {
                oldest = i;
            }
        }
        removeLocked(oldest, Removal::drop, now);
        ++dropped.count;
    }
    if (dropped.count != 0)
    {
        dropped.deviceId = deviceId;
        dropped.untaken = std::max(now - camera->second.waitingSince, TimePoint::duration::zero());
    }
    return dropped;
}

std::vector<DroppedEvents> EventStorage::removeEventsOfStalledDevices(std::chrono::steady_clock::duration untaken)
{
    const TimePoint now = clock();
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<DroppedEvents> dropped;
    const auto stalled =
        [&](const Camera& camera) { return now - camera.waitingSince >= untaken; };
    for (const auto& [deviceId, camera]: cameras)
    {
        if (stalled(camera))
            dropped.push_back({deviceId, camera.events, now - camera.waitingSince});
    }
    if (dropped.empty())
        return dropped;
    removeCamerasLocked([&](const std::string&, const Camera& camera) { return stalled(camera); });
    std::sort(dropped.begin(), dropped.end(),
        [](const DroppedEvents& a, const DroppedEvents& b) { return a.deviceId < b.deviceId; });
    return dropped;
}

std::unordered_map<std::string, EventStorage::Camera>::iterator EventStorage::addLocked(
    EventInfo event, size_t size, TimePoint now)
{
    const auto [camera, added] = cameras.try_emplace(event.cameraUuid);
    try
    {
        events.push_back(Entry{std::move(event), nextArrival, size});
    }
    catch (...)
    {
        if (added)
            cameras.erase(camera);
        throw;
    }
    ++nextArrival;
    if (added)
        camera->second.waitingSince = now;
    ++camera->second.events;
    camera->second.bytes += size;
    bytes += size;
    return camera;
}

EventInfo EventStorage::removeLocked(size_t position, Removal removal, TimePoint now)
{
    const Entry& entry = events[position];
    const auto camera = cameras.find(entry.event.cameraUuid);
    if (camera != cameras.end())
    {
        if (--camera->second.events == 0)
        {
            cameras.erase(camera);
        }
        else
        {
            camera->second.bytes -= std::min(camera->second.bytes, entry.bytes);
            if (removal == Removal::take)
                camera->second.waitingSince = std::max(camera->second.waitingSince, now);
        }
    }
    bytes -= std::min(bytes, entry.bytes);

    EventInfo result;
    if (removal == Removal::take)
    {
        // The last record takes the place of the one taken.
        if (position + 1 != events.size())
            std::swap(events[position], events.back());
        result = std::move(events.back().event);
        events.pop_back();
    }
    else
    {
        result = std::move(events[position].event);
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(position));
    }
    return result;
}

template<typename Predicate>
size_t EventStorage::removeCamerasLocked(const Predicate& removed)
{
    const auto gone = std::stable_partition(events.begin(), events.end(),
        [&](const Entry& entry)
        {
            const auto camera = cameras.find(entry.event.cameraUuid);
            return camera == cameras.end() || !removed(camera->first, camera->second);
        });
    const size_t count = static_cast<size_t>(events.end() - gone);
    for (auto it = gone; it != events.end(); ++it)
        bytes -= std::min(bytes, it->bytes);
    events.erase(gone, events.end());
    for (auto camera = cameras.begin(); camera != cameras.end();)
    {
        if (removed(camera->first, camera->second))
            camera = cameras.erase(camera);
        else
            ++camera;
    }
    return count;
}

} // namespace veltrona::storage
