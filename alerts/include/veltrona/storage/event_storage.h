// The store of pending alert records, shared by an Engine, its device agents
// and its receiving client.
#pragma once

#include <mutex>
#include <string>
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

// Every operation is one critical section under the store's mutex.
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
    // Removes the records whose camera is none of deviceIds; returns how
    // many. The others keep their order.
    size_t removeEventsOfOtherDevices(const std::vector<std::string>& deviceIds);

private:
    std::vector<EventInfo> events;
    size_t bytes = 0;
    mutable std::mutex mutex;
};

} // namespace veltrona::storage
