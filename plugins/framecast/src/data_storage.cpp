#include "data_storage.h"

#include <chrono>
#include <utility>

namespace veltrona::vms_server_plugins::streaming_plugin {

namespace {

// now + timeoutMs on the steady clock, clamped to the clock's largest time.
std::chrono::steady_clock::time_point deadlineAfter(unsigned timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const auto wanted = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(timeoutMs));
    const Clock::duration left = Clock::time_point::max() - now;
    if (wanted >= left)
        return Clock::time_point::max();
    return now + wanted;
}

} // namespace

DataStorage::DataStorage(int capacity): capacity(capacity)
{
    queue.reserve(capacity > 0 ? (size_t) capacity + 1 : 1);
}

bool DataStorage::push(std::string message)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if ((long long) queue.size() >= (long long) capacity)
            throw DataStorageFull("Data storage full!");
        queue.push_back(std::move(message));
    }
    condition.notify_one();
    return true;
}

std::string DataStorage::pop(unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = deadlineAfter(timeoutMs);
    condition.wait_until(lock, deadline, [this] { return !queue.empty(); });
    if (queue.empty())
        throw NoData("No data");
    std::string message = std::move(queue.front());
    queue.erase(queue.begin());
    return message;
}

size_t DataStorage::restore(std::vector<std::string> messages)
{
    size_t dropped = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (std::string& message: queue)
            messages.push_back(std::move(message));
        const size_t kept = capacity > 0 ? (size_t) capacity : 0;
        if (messages.size() > kept)
        {
            dropped = messages.size() - kept;
            messages.resize(kept);
        }
        queue.swap(messages);
    }
    condition.notify_one();
    return dropped;
}

} // namespace veltrona::vms_server_plugins::streaming_plugin
