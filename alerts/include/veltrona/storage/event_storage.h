// The store of pending alert records, shared by an Engine, its device agents
// and its receiving client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <veltrona/storage/event_info.h>
#include <veltrona/utils.h>

namespace veltrona::storage {

// The store holds no record for the camera (or no record at all).
class NotFoundEventInfo: public utils::Error
{
public:
    explicit NotFoundEventInfo(const std::string& message): Error(message) {}
};

// How much of a store one camera may hold: records, and their
// approximateSize() in sum.
struct CameraShare
{
    size_t maxEvents = 0;
    size_t maxBytes = 0;
};

// Records of one camera that the store let go.
struct DroppedEvents
{
    std::string deviceId;
    size_t count = 0;
    // How long the camera had had records waiting with none of them taken:
    // since its last take, or since its records began to wait when none has
    // been taken since.
    std::chrono::steady_clock::duration untaken{};

    bool operator==(const DroppedEvents&) const = default;
};

// Every operation is one critical section under the store's mutex.
class EventStorage
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Tells the times of the takes; read before the store's mutex is taken.
    using Clock = std::function<TimePoint()>;

    EventStorage();
    explicit EventStorage(Clock clock);

    void addEvent(EventInfo event);
    bool hasEventForDevice(const std::string& deviceId) const;
    // Removes and returns the first record of the device; the last record
    // takes its place. Throws NotFoundEventInfo("Not found " + deviceId).
    EventInfo takeEventForDevice(const std::string& deviceId);
    bool isEmpty() const;
    // Removes and returns the last record. Throws NotFoundEventInfo when the
    // store is empty.
    EventInfo takeLastEvent();

    // The records held, and their approximateSize() in sum.
    size_t size() const;
    size_t approximateBytes() const;
    // Removes the records whose camera is none of deviceIds; returns how
    // many. The others keep their order.
    size_t removeEventsOfOtherDevices(const std::vector<std::string>& deviceIds);

    // Adds the record as addEvent() does; then, while its camera holds more
    // records or bytes than the share, removes the camera's oldest record by
    // the order of adding, never the one just added. The others keep their
    // order. Returns what went (a count of 0: nothing).
    DroppedEvents addEventWithinShare(EventInfo event, const CameraShare& share);
    // Removes every record of the cameras that have had records waiting for
    // at least `untaken` with none of them taken; returns what went, per
    // camera. The others keep their order.
    std::vector<DroppedEvents> removeEventsOfStalledDevices(std::chrono::steady_clock::duration untaken);

private:
    struct Entry
    {
        EventInfo event;
        uint64_t arrival = 0; //< Order of adding.
        size_t bytes = 0;     //< approximateSize() when added.
    };

    // What a camera with records in the store holds.
    struct Camera
    {
        size_t events = 0;
        size_t bytes = 0;
        // The last take, or when the records began to wait if none was
        // taken since.
        TimePoint waitingSince;
    };

    // A take moves the last record into the gap and counts as the camera's
    // last take; a drop keeps the order of the others.
    enum class Removal { take, drop };

    std::unordered_map<std::string, Camera>::iterator addLocked(EventInfo event, size_t size, TimePoint now);
    EventInfo removeLocked(size_t position, Removal removal, TimePoint now);
    // Removes every record of the cameras for which removed(deviceId,
    // camera) holds; returns how many.
    template<typename Predicate>
    size_t removeCamerasLocked(const Predicate& removed);

    std::vector<Entry> events;
    std::unordered_map<std::string, Camera> cameras;
    size_t bytes = 0;
    uint64_t nextArrival = 0;
    const Clock clock;
    mutable std::mutex mutex;
};

} // namespace veltrona::storage
