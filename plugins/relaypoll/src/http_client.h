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
#include <string>
#include <thread>

#include <rapidjson/document.h>

#include <veltrona/storage/event_storage.h>

#include "alert_ledger.h"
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
    // Largest list answer that is read; a larger one fails the request. An
    // alert answer may have at most storage::kMaxAlertDocumentSize bytes: a
    // larger alert is passed over (and reported), the cycle goes on.
    static constexpr size_t kMaxAnswerSize = 32 * 1024 * 1024;

    // Throws std::invalid_argument or std::out_of_range for a URL that names
    // another scheme or a port beyond 32 bits, std::system_error when the
    // thread cannot start. The ledger is the Engine's, shared by each poller
    // it makes.
    HttpClient(
        Engine* engine,
        const std::string& url,
        int32_t maxAlert,
        std::shared_ptr<storage::EventStorage> newEvents,
        std::shared_ptr<storage::EventStorage> emittedEvents,
        std::shared_ptr<AlertLedger> ledger,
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

    // One GET; the body (at most bodyLimit bytes) parsed as JSON (null when
    // it is not JSON). Throws RequestError, BodyTooLarge for a larger body.
    rapidjson::Document getRequest(const std::string& path, size_t bodyLimit = kMaxAnswerSize);
    // One DELETE; the answer's body is read and thrown away. Throws
    // RequestError unless the answer's status is 200, whatever its body.
    void deleteRequest(const std::string& path);

    const std::string& getListPath() const { return listPath; }
    bool isRunning() const { return running; }

private:
    using Stopped = HttpConnection::Stopped;

    void run();
    // One GET of an alert document (at most storage::kMaxAlertDocumentSize
    // bytes), read by the alert reader: only what the record needs is kept.
    // Throws as getRequest.
    rapidjson::Document getAlert(const std::string& path);
    // The body of a 200 answer to a GET. Throws as getRequest.
    std::string getBody(const std::string& path, size_t bodyLimit);
    // Sends one request; the answer carries the body of a 200 answer when a
    // limit for it is given (any other body is read and thrown away).
    HttpConnection::Answer send(const char* method, const std::string& path, std::optional<size_t> bodyLimit);
    // One DELETE; throws RequestError unless the answer is 200, or 404 when
    // that means done.
    void deleteOnServer(const std::string& path, bool notFoundIsDone);
    bool deletePhase();
    // Sends what is left of one deletion; false after a reported failure.
    bool finishDeletion(Deletion deletion);
    void listPhase();
    void reportError(const std::string& message);

private:
    Engine* const engine;
    const std::string listPath;
    const std::shared_ptr<storage::EventStorage> newEvents;
    const std::shared_ptr<storage::EventStorage> emittedEvents;
    const std::shared_ptr<AlertLedger> ledger;
    const int32_t requestEverySec;
    const int32_t durationEventSec;
    std::atomic<bool> running{false};
    // Held by the thread over each pass of its loop.
    std::mutex mutex;
    // Lets stop() end the pause between passes at once.
    std::mutex wakeMutex;
    std::condition_variable wakeUp;
    std::unique_ptr<HttpConnection> client;
    std::thread thread;
};

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
