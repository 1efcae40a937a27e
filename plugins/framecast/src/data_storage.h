// The bounded queue of finished frame messages between the device agents
// (producers, on the server's video threads) and the publisher's sender thread
// (the one consumer).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <veltrona/utils.h>

namespace veltrona::vms_server_plugins::streaming_plugin {

// push() on a store that already holds its capacity: "Data storage full!".
class DataStorageFull: public veltrona::utils::Error
{
public:
    explicit DataStorageFull(const char* message): Error(message) {}
};

// pop() found nothing before its deadline: "No data".
class NoData: public veltrona::utils::Error
{
public:
    explicit NoData(const char* message): Error(message) {}
};

class DataStorage
{
public:
    explicit DataStorage(int capacity);

    DataStorage(const DataStorage&) = delete;
    DataStorage& operator=(const DataStorage&) = delete;

    // Moves the message to the back of the queue; never waits. Throws
    // DataStorageFull (and drops the message) when the queue is full.
    bool push(std::string message);

    // Takes the oldest message, waiting at most timeoutMs for one to arrive.
    // Throws NoData when the queue is still empty at the deadline.
    std::string pop(unsigned timeoutMs);

    // Puts messages taken earlier back at the front of the queue, in their
    // order, ahead of what arrived meanwhile, as if they had never been
    // taken. The queue keeps at most its capacity: what does not fit is
    // dropped from the back (the newest), as a full store refuses new
    // messages. Returns how many were dropped.
    size_t restore(std::vector<std::string> messages);

private:
    const int capacity;
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<std::string> queue;
};

} // namespace veltrona::vms_server_plugins::streaming_plugin
