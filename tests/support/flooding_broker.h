// A stand-in for a broker that ignores the prefetch: it speaks just enough
// AMQP 0-9-1 (rabbitmq-c's codec, independent of the project's own protocol
// layer) for one consumer, and hands that consumer every ready message of its
// queue at once, as fast as the socket takes them, whatever basic.qos said.
// It honours the rest: acknowledgements, basic.reject with requeue (the
// message goes back to its place in the queue), basic.cancel (no new
// deliveries after the cancel-ok; what was already written still arrives),
// and a lost or closed connection puts every unacknowledged message back.
//
// Listens on 127.0.0.1 (a free port), serves one connection at a time on a
// thread of its own, accepts any login.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrona::test {

class FloodingBroker {
public:
    struct Counts {
        size_t delivered = 0;  // basic.deliver sent, redeliveries included
        size_t acked = 0;
        size_t rejected = 0;  // with requeue
        size_t consumes = 0;
        size_t cancels = 0;   // basic.cancel from the client
        size_t connections = 0;
        size_t unacked = 0;   // now
        size_t ready = 0;     // now
        bool consuming = false;  // a consumer is active now
    };

    // The queue's messages, in order.
    explicit FloodingBroker(std::vector<std::string> messages);
    ~FloodingBroker();
    FloodingBroker(const FloodingBroker&) = delete;
    FloodingBroker& operator=(const FloodingBroker&) = delete;

    int port() const { return m_port; }
    // amqp://veltrona:relay@127.0.0.1:<port>/veltro
    std::string url() const;

    Counts counts() const;
    // Waits until the predicate holds for the counts or the timeout passes;
    // returns the predicate's last answer.
    bool waitFor(const std::function<bool(const Counts&)>& predicate, std::chrono::milliseconds timeout) const;

private:
    struct Message {
        size_t index = 0;
        const std::string* body = nullptr;
    };

    void run();
    void serve(int fd);
    // Returns false when the connection is to end.
    bool handleFrame(uint8_t type, uint16_t channel, const std::string& payload, std::string& out);
    void deliverSome(std::string& out);
    void requeueUnacked();
    void notify();

    const std::vector<std::string> m_messages;
    int m_listener = -1;
    int m_port = 0;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;

    // Owned by the serving thread; counts read under m_mutex.
    std::deque<Message> m_ready;
    std::map<uint64_t, Message> m_unacked;
    uint64_t m_nextTag = 1;
    bool m_consuming = false;
    uint16_t m_consumerChannel = 0;
    std::string m_consumerTag;
    int m_consumerNumber = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Counts m_counts;
};

}  // namespace veltrona::test
