// The frame publisher: an AMQP client with one out-channel whose event loop
// runs on an I/O thread, and a sender thread that moves the frame messages
// from the Engine's store to the client.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <async_amqp/channels.h>

#include "data_storage.h"

namespace veltrona::vms_server_plugins::streaming_plugin {

class Engine;

// The client's lines that name a failed publication begin with this text.
inline constexpr const char* kPublishErrorPrefix = "async_amqp::detail::out_channel_t_::on_publish_error_:";
// Longer lines (they carry the whole message body) are never reported.
inline constexpr size_t kMaxReportedLogLine = 1024;

// What a client log line gives the user: the line without the publication
// error prefix when it is a publication error shorter than 1024 bytes;
// nothing for every other line.
std::optional<std::string> publishErrorReport(const std::string& line);

class RabbitMqPub
{
public:
    // How long the sender holds messages back for the first connection to
    // open its channel. Meanwhile it keeps taking them from the store into a
    // hold of its own (kMaxHeldMessages, kMaxHeldBytes), so the wait never
    // fills the store; the wait ends early when the attempt has failed (a
    // connection error, an amqps URL, channels that cannot be opened) or the
    // hold is full. Generous, since a healthy broker on a loaded machine may
    // take a while to answer: the bound only decides when the held messages
    // are given up on a broker that never gets ready.
    static constexpr std::chrono::seconds kFirstConnectionWait{5};

    // What the client may hold for messages handed over but not yet
    // confirmed by the broker (queued for the I/O thread, in the connection's
    // write queue, or waiting for their confirmation). A broker that stops
    // reading (memory or disk alarm, overload) confirms nothing, and video
    // does not wait: without a bound the process would grow by the whole
    // stream. At the bound the sender takes nothing more from the store, the
    // store fills and refuses new packets ("Data storage full!"), and the
    // messages in it go out in order once the broker confirms again.
    //
    // 16 MiB is about 1.4 s of eight cameras of 50 KB packets at 30 fps
    // (12 MB/s), and far more than a broker that confirms in milliseconds
    // ever leaves waiting, so a healthy broker never meets the bound. 1024
    // messages bound the bookkeeping when packets are small; they are still
    // half a second of 64 cameras at 30 fps. The
    // sender looks before it takes a message, so the client may hold one
    // message beyond the bound. It keeps about two copies of a waiting body
    // (the confirmation's and the write queue's): the bound costs about
    // 32 MiB at most.
    static constexpr size_t kMaxPendingBytes = 16u * 1024u * 1024u;
    static constexpr size_t kMaxPendingMessages = 1024;
    // What the sender holds back for its first connection at most: half the
    // bounds above, so that once the hold is handed over (all of it pending
    // at once) the sender still has room to go on taking from the store
    // while the client works through it.
    static constexpr size_t kMaxHeldBytes = kMaxPendingBytes / 2;
    static constexpr size_t kMaxHeldMessages = kMaxPendingMessages / 2;
    // The sender's step while the bound is reached: short, so that a stop or
    // a confirmation is noticed at once.
    static constexpr std::chrono::milliseconds kPendingWaitStep{10};

    // Builds the client, opens it and starts both threads. Throws when the
    // client cannot be made or opened (a URL that the AMQP layer refuses) or
    // a thread cannot be started; nothing runs then. An amqps URL is taken:
    // the client never connects, and the sender drains the store as with an
    // unreachable broker.
    RabbitMqPub(
        Engine* engine,
        const std::string& url,
        const std::string& exchange,
        const std::string& queue,
        const std::string& route,
        const std::shared_ptr<DataStorage>& dataStorage);
    ~RabbitMqPub();

    RabbitMqPub(const RabbitMqPub&) = delete;
    RabbitMqPub& operator=(const RabbitMqPub&) = delete;

    // Ends the work: the sender first (what it has taken is handed over or,
    // still held for the first connection, put back into the store), then the
    // client's orderly close (the AMQP close handshake; at most about 2 s,
    // then the socket is cut), then the I/O thread. A stopped publisher holds
    // no connection and is never restarted. Never from the publisher's own
    // threads.
    void stop();

    bool isRunning() const { return running.load(); }

    // The client's log callback.
    void onLog(async_amqp::severity_level_t severity, const std::string& text);

private:
    void runIo();
    void runSender();
    // Moves messages from the store into `held` until the first connection
    // is ready or has failed, the wait has passed, the hold is full or the
    // publisher stops.
    void holdUntilFirstConnection();
    void settleFirstConnection();
    // Hands one message to the client; failures are reported and the message
    // is dropped.
    void send(const std::string& message);
    // True while the client holds kMaxPendingMessages or kMaxPendingBytes of
    // messages not yet confirmed.
    bool pendingBoundReached() const;

private:
    Engine* const engine;
    std::shared_ptr<DataStorage> dataStorage;
    std::unique_ptr<boost::asio::io_context> ioContext;
    std::unique_ptr<async_amqp::channels_t> channels;
    std::atomic<bool> running{false};
    // Cleared once stopped: the client's last lines (its destruction) must
    // not reach an Engine that may be going away.
    std::atomic<bool> reporting{true};
    // Set by the first outcome of the first connection attempt.
    std::atomic<bool> firstConnectionSettled{false};
    // Set once the out-channel is ready.
    std::atomic<bool> firstConnectionReady{false};
    // The sender's hold while it waits for the first connection; touched by
    // the sender thread only.
    std::vector<std::string> held;
    size_t heldBytes = 0;
    std::thread ioThread;
    std::thread senderThread;
};

} // namespace veltrona::vms_server_plugins::streaming_plugin
