// The store of pending alert records, shared by an Engine, its device agents
// and its receiving client.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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

// How much one camera, or the whole store, may hold: records, and their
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
    // Let go for room in the whole store (the camera held the most of it),
    // rather than over the camera's own share.
    bool forRoom = false;
    // The alertPath of each record that went, where it had one.
    std::vector<std::string> alertPaths;

    bool operator==(const DroppedEvents&) const = default;
};

// Every operation is one critical section under the store's mutex. Each is
// logarithmic in the records held (the choice of the camera that holds the
// most, linear in the cameras, is made only when the whole store is full).
class EventStorage
{
public:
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
    // Whether adding `next` would take the store over `total`.
    bool isFull(const CameraShare& total, const EventInfo& next) const;
    // Removes the records whose camera is none of deviceIds; returns how
    // many. The others keep their order.
    size_t removeEventsOfOtherDevices(const std::vector<std::string>& deviceIds);

    // Adds the record as addEvent() does, never refused. Then, while its
    // camera holds more records or bytes than `share`, removes the camera's
    // oldest record by the order of adding; and while the store holds more
    // than `total`, the oldest record of the camera that holds the most by
    // the bound that is over (records or bytes; of cameras that hold alike,
    // the one whose oldest record came first). The record just added never
    // goes, and the others keep their order. Returns what went, per camera
    // and cause, in the order of the drops.
    std::vector<DroppedEvents> addEventWithinShare(
        EventInfo event, const CameraShare& share, const CameraShare& total = {SIZE_MAX, SIZE_MAX});

private:
    // A record at its place: the store is a sequence ordered by place, as a
    // vector whose take moves the last record into the gap.
    struct Entry
    {
        EventInfo event;
        uint64_t arrival = 0; //< Order of adding.
        size_t bytes = 0;     //< approximateSize() when added.
    };

    // What a camera with records in the store holds.
    struct Camera
    {
        std::set<uint64_t> places;
        std::map<uint64_t, uint64_t> placeByArrival;
        size_t bytes = 0;
    };

    using Cameras = std::unordered_map<std::string, Camera>;

    void addLocked(EventInfo event, size_t size);
    // Takes the record at the place out of the store; with `fillGap` the
    // last record moves to its place.
    EventInfo removeLocked(uint64_t place, bool fillGap);
    // Removes the oldest record of the camera; returns its alertPath.
    std::string removeOldestLocked(const Cameras::iterator& camera);
    // The camera that holds the most by `bytes` or by records, of those
    // holding a record other than the one at `keep`.
    Cameras::iterator largestLocked(bool byBytes, uint64_t keep);
    // Removes every record of the cameras for which removed(deviceId) holds;
    // returns how many.
    template<typename Predicate>
    size_t removeCamerasLocked(const Predicate& removed);

    std::map<uint64_t, Entry> entries;
    Cameras cameras;
    size_t bytes = 0;
    uint64_t nextPlace = 0;
    uint64_t nextArrival = 0;
    mutable std::mutex mutex;
};

} // namespace veltrona::storage
