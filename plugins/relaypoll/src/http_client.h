// The alert poller: one thread that, once per polling period, deletes on the
// alert server the alerts that the device agents have shown, then lists the
// server's alerts, fetches each one and keeps those of cameras with a live
// device agent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <rapidjson/document.h>

#include <veltrona/storage/event_storage.h>

#include "http_connection.h"
#include "request_error.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {

class Engine;

// Where one element of the server's list answer points: the alert and its
// video, as the path and query that the requests for them use.
struct AlertLinks
{
    std::string alertPath;
    std::string videoPath; //< Empty when "alertVideoURL" is not a usable URL.
};

// Reads one element of a list answer. Nothing for an element that is not an
// object with the texts "alertURL" and "alertVideoURL". Throws
// utils::ParseUrlError when "alertURL" is not a usable URL.
std::optional<AlertLinks> readListElement(const rapidjson::Value& element);

// The record of an alert answer; nothing when the answer is not a JSON object.
std::optional<storage::EventInfo> readAlertAnswer(
    const rapidjson::Value& alert, int32_t durationEventSec, const AlertLinks& links);

class HttpClient
{
public:
    // Largest answer body that is read; a larger one fails the request.
    static constexpr size_t kMaxAnswerSize = 32 * 1024 * 1024;

    // Throws std::invalid_argument or std::out_of_range for a URL that names
    // another scheme or a port beyond 32 bits, std::system_error when the
    // thread cannot start.
    HttpClient(
        Engine* engine,
        const std::string& url,
        int32_t maxAlert,
        std::shared_ptr<storage::EventStorage> newEvents,
        std::shared_ptr<storage::EventStorage> emittedEvents,
        int32_t requestEverySec,
        int32_t durationEventSec,
        int ioTimeoutSec,
        int connectTimeoutUsec);
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Ends the polling thread; a request in progress is cut short. Returns
    // when the thread has ended. A second call does nothing.
    void stop();

    // One cycle: deletions, then the list and the alerts. True when it ran to
    // the end, false after a reported error or when stopped. Throws nothing.
    bool poll();

    // One GET; the body parsed as JSON (null when it is not JSON). Throws
    // RequestError.
    rapidjson::Document getRequest(const std::string& path);
    // One DELETE; the body is not read. Throws RequestError.
    void deleteRequest(const std::string& path);

    const std::string& getListPath() const { return listPath; }
    bool isRunning() const { return running; }

private:
    using Stopped = HttpConnection::Stopped;

    void run();
    // Sends one request; returns the body of a 200 answer when wanted.
    std::string send(const char* method, const std::string& path, bool readBody);
    bool deletePhase();
    void listPhase();
    void reportError(const std::string& message);

private:
    Engine* const engine;
    const std::string listPath;
    const std::shared_ptr<storage::EventStorage> newEvents;
    const std::shared_ptr<storage::EventStorage> emittedEvents;
    const int32_t requestEverySec;
    const int32_t durationEventSec;
    std::atomic<bool> running{false};
    // Held by the thread over each pass of its loop.
    std::mutex mutex;
    // Lets stop() end the pause between passes at once.
    std::mutex wakeMutex;
    std::condition_variable wakeUp;
    // Alert paths that this poller put into newEvents and has not yet taken
    // out of emittedEvents for deletion: such an alert is not fetched or
    // stored again while it waits to be shown.
    std::set<std::string> pendingAlertPaths;
    std::unique_ptr<HttpConnection> client;
    std::thread thread;
};

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
