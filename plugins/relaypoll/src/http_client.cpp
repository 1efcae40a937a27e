#include "http_client.h"

#include <chrono>

#include <veltrona/storage/alert_reader.h>
#include <veltrona/uri.h>

#include "engine.h"
#include "server_address.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {

using namespace std::chrono_literals;
using storage::EventInfo;

namespace {

constexpr auto kPause = 100ms;

std::string makeListPath(int32_t maxAlert)
{
    return "/list?Order=1&MaxAlert=" + std::to_string(static_cast<uint32_t>(maxAlert));
}

std::unique_ptr<HttpConnection> makeClient(const std::string& url, int ioTimeoutSec, int connectTimeoutUsec)
{
    return std::make_unique<HttpConnection>(
        parseServerAddress(url),
        std::chrono::microseconds(connectTimeoutUsec),
        std::chrono::seconds(ioTimeoutSec),
        HttpClient::kMaxAnswerSize);
}

} // namespace

std::optional<AlertLinks> readListElement(const rapidjson::Value& element)
{
    if (!element.IsObject())
        return std::nullopt;
    const auto alertUrl = element.FindMember("alertURL");
    const auto videoUrl = element.FindMember("alertVideoURL");
    if (alertUrl == element.MemberEnd() || videoUrl == element.MemberEnd()
        || !alertUrl->value.IsString() || !videoUrl->value.IsString())
    {
        return std::nullopt;
    }

    AlertLinks links;
    links.alertPath = utils::pathAndQuery(alertUrl->value.GetString());
    try
    {
        links.videoPath = utils::pathAndQuery(videoUrl->value.GetString());
    }
    catch (const utils::ParseUrlError&)
    {
        // Left empty: only its deletion will fail, after the alert is shown.
    }
    return links;
}

std::optional<EventInfo> readAlertAnswer(
    const rapidjson::Value& alert, int32_t durationEventSec, const AlertLinks& links)
{
    if (!alert.IsObject())
        return std::nullopt;
    return storage::buildEventInfo(alert, durationEventSec, links.alertPath, links.videoPath);
}

HttpClient::HttpClient(
    Engine* engine,
    const std::string& url,
    int32_t maxAlert,
    std::shared_ptr<storage::EventStorage> newEvents,
    std::shared_ptr<storage::EventStorage> emittedEvents,
    int32_t requestEverySec,
    int32_t durationEventSec,
    int ioTimeoutSec,
    int connectTimeoutUsec)
    :
    engine(engine),
    listPath(makeListPath(maxAlert)),
    newEvents(std::move(newEvents)),
    emittedEvents(std::move(emittedEvents)),
    requestEverySec(requestEverySec),
    durationEventSec(durationEventSec),
    client(makeClient(url, ioTimeoutSec, connectTimeoutUsec))
{
    running = true;
    try
    {
        thread = std::thread([this]() { run(); });
    }
    catch (...)
    {
        running = false;
        throw;
    }
}

HttpClient::~HttpClient()
{
    stop();
}

void HttpClient::stop()
{
    {
        const std::lock_guard<std::mutex> lock(wakeMutex);
        running = false;
    }
    wakeUp.notify_all();

    if (!thread.joinable() || thread.get_id() == std::this_thread::get_id())
        return;

    // A cycle against a slow or silent server would hold the pass for the
    // time-outs of every request still to come in it; the exchange in
    // progress is cut short and no further one starts.
    client->stop();
    {
        const std::lock_guard<std::mutex> lock(mutex);
    }
    thread.join();
}

void HttpClient::run()
{
    // The period is taken as unsigned: a negative setting means "hardly ever".
    const auto period = std::chrono::seconds(static_cast<uint32_t>(requestEverySec));
    auto next = std::chrono::steady_clock::now() + period;
    while (running)
    {
        const std::lock_guard<std::mutex> passLock(mutex);
        const auto now = std::chrono::steady_clock::now();
        if (next < now)
        {
            next = now + period;
            poll();
        }
        std::unique_lock<std::mutex> wakeLock(wakeMutex);
        wakeUp.wait_for(wakeLock, kPause, [this]() { return !running; });
    }
    client->stop();
}

bool HttpClient::poll()
{
    try
    {
        if (!deletePhase())
            return false;
        listPhase();
        return true;
    }
    catch (const Stopped&)
    {
        return false;
    }
    catch (const RequestError& error)
    {
        if (!running)
            return false;
        reportError("Network error: " + std::string(error.what()));
        return false;
    }
    catch (...)
    {
        if (!running)
            return false;
        reportError("Undefined network error");
        return false;
    }
}

bool HttpClient::deletePhase()
{
    while (!emittedEvents->isEmpty())
    {
        EventInfo event = emittedEvents->takeLastEvent();
        pendingAlertPaths.erase(event.alertPath);
        bool alertDeleted = false;
        try
        {
            deleteRequest(event.alertPath);
            alertDeleted = true;
            deleteRequest(event.alertVideoPath);
        }
        catch (const Stopped&)
        {
            // Not this alert's fault: leave it for the next poller, unless
            // half of it is gone already.
            if (!alertDeleted)
                emittedEvents->addEvent(std::move(event));
            throw;
        }
        catch (const RequestError& error)
        {
            if (!running)
                throw Stopped();
            reportError("Network delete error: " + std::string(error.what()));
            return false;
        }
    }
    return true;
}

void HttpClient::listPhase()
{
    const rapidjson::Document list = getRequest(listPath);
    if (!list.IsArray())
        return;

    for (const auto& element: list.GetArray())
    {
        std::optional<AlertLinks> links;
        try
        {
            links = readListElement(element);
        }
        catch (const utils::ParseUrlError& error)
        {
            reportError("Parse error: " + std::string(error.what()));
            continue;
        }
        if (!links || pendingAlertPaths.count(links->alertPath) != 0)
            continue;

        const rapidjson::Document alert = getRequest(links->alertPath);
        std::optional<EventInfo> event = readAlertAnswer(alert, durationEventSec, *links);
        if (event && engine != nullptr && engine->hasDevice(event->cameraUuid))
        {
            pendingAlertPaths.insert(links->alertPath);
            newEvents->addEvent(std::move(*event));
        }
    }
}

rapidjson::Document HttpClient::getRequest(const std::string& path)
{
    return storage::parseJsonDocument(send("GET", path, /*readBody*/ true));
}

void HttpClient::deleteRequest(const std::string& path)
{
    send("DELETE", path, /*readBody*/ false);
}

std::string HttpClient::send(const char* method, const std::string& path, bool readBody)
{
    if (!running)
        throw Stopped();
    // No request goes out for an empty target.
    if (path.empty())
        throw RequestError("Connection");

    HttpConnection::Answer answer = client->request(method, path, readBody);
    if (answer.status != 200)
        throw RequestError("Status " + std::to_string(answer.status));
    return std::move(answer.body);
}

void HttpClient::reportError(const std::string& message)
{
    utils::print(message);
    if (engine != nullptr)
        engine->reportError(message);
}

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
