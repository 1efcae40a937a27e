/*
 * Keeps waiting alerts in memory under one mutex, ordered by place, with an index per camera of
 * its places, arrivals and bytes. Taking an alert moves the last record into the gap, so places
 * stop following age; the separate arrival number still tells which record is oldest when the
 * limits force evictions. The entries, the camera index and the byte totals describe the same
 * records and must change together. Functions ending in Locked expect the caller to hold the
 * mutex.
 */
#include <veltrona/storage/event_storage.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

namespace veltrona::storage {

namespace {

// Heap bytes of a string beyond its object: none while it fits in place.
size_t heapBytes(const std::string& text)
{
    // An empty string's capacity is the in-place buffer, so a larger capacity means a heap block;
    // the extra byte is for the terminating zero.
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

} // namespace

size_t approximateSize(const EventInfo& event)
{
    // A node of the attribute map: its links and colour (32 bytes) and the
    // two strings.
    constexpr size_t kMapNode = 32 + 2 * sizeof(std::string);
    // Capacities are counted instead of lengths, because reserved but unused memory is occupied
    // too.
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
    // Measured before the move empties the strings, and before the lock so that others do not wait
    // for the walk over the objects.
    const size_t size = approximateSize(event);
    const std::lock_guard<std::mutex> lock(mutex);
    addLocked(std::move(event), size);
}

bool EventStorage::hasEventForDevice(const std::string& deviceId) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    // A camera stays in the map only while it holds a record, so finding it is enough. Another
    // thread may take that record before the caller acts; takeEventForDevice() then throws.
    return cameras.find(deviceId) != cameras.end();
}

EventInfo EventStorage::takeEventForDevice(const std::string& deviceId)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto camera = cameras.find(deviceId);
    if (camera == cameras.end())
        throw NotFoundEventInfo("Not found " + deviceId);
    // The lowest place of this camera, which need not be its oldest record once gaps have been
    // filled.
    return removeLocked(*camera->second.places.begin(), /*fillGap*/ true);
}

bool EventStorage::isEmpty() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return entries.empty();
}

EventInfo EventStorage::takeLastEvent()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (entries.empty())
        throw NotFoundEventInfo("Not found any event");
    return removeLocked(entries.rbegin()->first, /*fillGap*/ true);
}

size_t EventStorage::size() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
}

size_t EventStorage::approximateBytes() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

bool EventStorage::isFull(const CameraShare& total, const EventInfo& next) const
{
    const size_t size = approximateSize(next);
    const std::lock_guard<std::mutex> lock(mutex);
    // The count uses >= because the next event would add one: with maxEvents 100, 99 held is not
    // full and 100 is. The bytes already include the next event, so reaching maxBytes exactly
    // still fits.
    return entries.size() >= total.maxEvents || bytes + size > total.maxBytes;
}

// Returns the number of records removed, not of cameras. An empty list removes everything.
size_t EventStorage::removeEventsOfOtherDevices(const std::vector<std::string>& deviceIds)
{
    const std::lock_guard<std::mutex> lock(mutex);
    return removeCamerasLocked(
        [&](const std::string& deviceId)
        {
            return std::find(deviceIds.begin(), deviceIds.end(), deviceId) == deviceIds.end();
        });
}

std::vector<DroppedEvents> EventStorage::addEventWithinShare(
    EventInfo event, const CameraShare& share, const CameraShare& total)
{
    const size_t size = approximateSize(event);
    const std::string deviceId = event.cameraUuid;
    const std::lock_guard<std::mutex> lock(mutex);
    // The place addLocked() is about to use. It identifies the new record below, which holds only
    // because evictions leave gaps open; filling one would move this last record elsewhere.
    const uint64_t added = nextPlace;
    addLocked(std::move(event), size);

    std::vector<DroppedEvents> dropped;
    const auto noteDrop =
        [&](const std::string& camera, bool forRoom, std::string alertPath)
        {
            // Only consecutive drops with the same camera and reason are merged, so a camera can
            // appear more than once: evictions for room from A, A, B, A give A 2, B 1, A 1.
            if (dropped.empty() || dropped.back().deviceId != camera || dropped.back().forRoom != forRoom)
                dropped.push_back(DroppedEvents{camera, 0, forRoom, {}});
            ++dropped.back().count;
            if (!alertPath.empty())
                dropped.back().alertPaths.push_back(std::move(alertPath));
        };

    // The newest record has the highest arrival: the camera's oldest is
    // another one while the camera holds more than one.
    const auto own = cameras.find(deviceId);
    // The camera's last record stays even when it alone exceeds the share. That also keeps the
    // iterator valid, since removing the last one would erase the camera.
    while (own->second.places.size() > 1
        && (own->second.places.size() > share.maxEvents || own->second.bytes > share.maxBytes))
    {
        noteDrop(deviceId, /*forRoom*/ false, removeOldestLocked(own));
    }

    while (entries.size() > total.maxEvents || bytes > total.maxBytes)
    {
        // Too many records are dealt with first, from the camera with the most of them; only when
        // the count fits are cameras compared by bytes.
        const auto largest = largestLocked(/*byBytes*/ entries.size() <= total.maxEvents, added);
        if (largest == cameras.end())
            break; //< Only the record just added is left.
        // Copied because removing a camera's last record erases the map node that owns this key.
        const std::string camera = largest->first;
        noteDrop(camera, /*forRoom*/ true, removeOldestLocked(largest));
    }
    return dropped;
}

void EventStorage::addLocked(EventInfo event, size_t size)
{
    const auto [camera, added] = cameras.try_emplace(event.cameraUuid);
    const uint64_t place = nextPlace;
    const uint64_t arrival = nextArrival;
    // Each insertion may throw. The counters and byte totals change only after all three succeed,
    // so a failed add leaves the store as it was.
    try
    {
        camera->second.places.insert(place);
        camera->second.placeByArrival.emplace(arrival, place);
        entries.emplace(place, Entry{std::move(event), arrival, size});
    }
    catch (...)
    {
        // Erasing a key that was not inserted does nothing, so one handler serves whichever step
        // failed. The entry needs no undo because it is inserted last.
        camera->second.places.erase(place);
        camera->second.placeByArrival.erase(arrival);
        if (camera->second.places.empty())
            cameras.erase(camera);
        throw;
    }
    ++nextPlace;
    ++nextArrival;
    camera->second.bytes += size;
    bytes += size;
}

// The place must exist. With fillGap, taking place 1 from 1, 2, 5 moves the record at 5 to 1 and
// leaves 1, 2; without it 2, 5 remain. The camera is erased with its last record, so iterators to
// it may become invalid.
EventInfo EventStorage::removeLocked(uint64_t place, bool fillGap)
{
    auto entry = entries.find(place);
    const auto camera = cameras.find(entry->second.event.cameraUuid);
    if (camera != cameras.end())
    {
        camera->second.places.erase(place);
        camera->second.placeByArrival.erase(entry->second.arrival);
        // The minimum keeps the unsigned total from wrapping below zero.
        camera->second.bytes -= std::min(camera->second.bytes, entry->second.bytes);
        if (camera->second.places.empty())
            cameras.erase(camera);
    }
    bytes -= std::min(bytes, entry->second.bytes);
    EventInfo result = std::move(entry->second.event);
    entries.erase(entry);

    // The last record takes the place of the one taken.
    if (fillGap && !entries.empty() && entries.rbegin()->first > place)
    {
        // Extracting the node lets its key change without copying the event. The owner's index
        // must follow in both sets, while the arrival stays the same so the record keeps its age.
        auto last = entries.extract(std::prev(entries.end()));
        Camera& owner = cameras.at(last.mapped().event.cameraUuid);
        owner.places.erase(last.key());
        owner.places.insert(place);
        owner.placeByArrival[last.mapped().arrival] = place;
        last.key() = place;
        entries.insert(std::move(last));
    }
    return result;
}

std::string EventStorage::removeOldestLocked(const Cameras::iterator& camera)
{
    return removeLocked(camera->second.placeByArrival.begin()->second, /*fillGap*/ false).alertPath;
}

// Skips a camera whose sole record is the one at keep, and returns end() if no other camera is
// left.
EventStorage::Cameras::iterator EventStorage::largestLocked(bool byBytes, uint64_t keep)
{
    auto largest = cameras.end();
    // The complement turns the smaller arrival into the larger rank: of arrivals 3 and 8, ~3 is
    // greater than ~8, so the older one wins a tie.
    const auto rank =
        [&](const Camera& camera)
        {
            // More first, then the one whose oldest record came first.
            return std::make_tuple(byBytes ? camera.bytes : camera.places.size(),
                ~camera.placeByArrival.begin()->first);
        };
    for (auto camera = cameras.begin(); camera != cameras.end(); ++camera)
    {
        const Camera& held = camera->second;
        if (held.places.size() == 1 && *held.places.begin() == keep)
            continue;
        if (largest == cameras.end() || rank(held) > rank(largest->second))
            largest = camera;
    }
    return largest;
}

template<typename Predicate>
size_t EventStorage::removeCamerasLocked(const Predicate& removed)
{
    size_t count = 0;
    for (auto camera = cameras.begin(); camera != cameras.end();)
    {
        if (!removed(camera->first))
        {
            ++camera;
            continue;
        }
        // The camera's own index is not updated per record, as it is erased whole after this loop
        // has finished reading it.
        for (const uint64_t place: camera->second.places)
        {
            const auto entry = entries.find(place);
            bytes -= std::min(bytes, entry->second.bytes);
            entries.erase(entry);
            ++count;
        }
        camera = cameras.erase(camera);
    }
    return count;
}

} // namespace veltrona::storage
