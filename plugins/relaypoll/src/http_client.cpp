#include "http_client.h"

#include <chrono>
#include <set>

#include <veltrona/storage/alert_reader.h>
#include <veltrona/storage/drop_reports.h>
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
        std::chrono::seconds(ioTimeoutSec));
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
    std::shared_ptr<AlertLedger> ledger,
    int32_t requestEverySec,
    int32_t durationEventSec,
    int ioTimeoutSec,
    int connectTimeoutUsec)
    :
    engine(engine),
    listPath(makeListPath(maxAlert)),
    newEvents(std::move(newEvents)),
    emittedEvents(std::move(emittedEvents)),
    ledger(std::move(ledger)),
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
        // What the store dropped is told when its report is due, also
        // while no alert arrives and no agent gets video.
        if (engine != nullptr)
            engine->dropReports().flush();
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
    // A deletion that a stop cut short goes first: its alert may be half
    // deleted already.
    while (std::optional<Deletion> unfinished = ledger->takeUnfinished())
    {
        if (!finishDeletion(std::move(*unfinished)))
            return false;
    }
    while (!emittedEvents->isEmpty())
    {
        EventInfo event = emittedEvents->takeLastEvent();
        Deletion deletion;
        deletion.alertPath = std::move(event.alertPath);
        deletion.videoPath = std::move(event.alertVideoPath);
        if (!finishDeletion(std::move(deletion)))
            return false;
    }
    return true;
}

bool HttpClient::finishDeletion(Deletion deletion)
{
    const auto leaveForTheNextPoller =
        [&]()
        {
            // Not this alert's fault. The server may have done the request
            // whose answer did not come: the next poller takes 404 for done.
            deletion.cutShort = true;
            ledger->addUnfinished(std::move(deletion));
        };
    try
    {
        if (deletion.step == Deletion::Step::alert)
        {
            deleteOnServer(deletion.alertPath, deletion.cutShort);
            // Deleted: from now on the server's list names it only as a new
            // alert.
            ledger->forgetStored(deletion.alertPath);
            deletion.step = Deletion::Step::video;
            deletion.cutShort = false;
        }
        deleteOnServer(deletion.videoPath, deletion.cutShort);
        return true;
    }
    catch (const Stopped&)
    {
        leaveForTheNextPoller();
        throw;
    }
    catch (const RequestError& error)
    {
        if (!running)
        {
            leaveForTheNextPoller();
            throw Stopped();
        }
        // Given up, as any failed deletion: an alert that the server still
        // lists is new again.
        if (deletion.step == Deletion::Step::alert)
            ledger->forgetStored(deletion.alertPath);
        reportError("Network delete error: " + std::string(error.what()));
        return false;
    }
}

void HttpClient::listPhase()
{
    const rapidjson::Document list = getRequest(listPath);
    if (!list.IsArray())
        return;

    if (ledger->passedOverCount() != 0)
    {
        std::set<std::string> listed;
        for (const auto& element: list.GetArray())
        {
            try
            {
                if (const std::optional<AlertLinks> links = readListElement(element))
                    listed.insert(links->alertPath);
            }
            catch (const utils::ParseUrlError&)
            {
            }
        }
        ledger->keepPassedOverAmong(listed);
    }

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
        // Stored and not yet deleted (by this poller or one before it), or
        // passed over: too large to read, or let go by the store unshown.
        if (!links || ledger->isStored(links->alertPath) || ledger->isPassedOver(links->alertPath))
            continue;

        std::optional<EventInfo> event;
        try
        {
            const rapidjson::Document alert = getAlert(links->alertPath);
            event = readAlertAnswer(alert, durationEventSec, *links);
        }
        catch (const BodyTooLarge&)
        {
            // Not deleted on the server, and not fetched again while the
            // server lists it: its place in the list stays taken, but no
            // cycle spends time and memory on it again.
            ledger->passOver(links->alertPath);
            reportError(storage::kOversizedAlertReport);
            continue;
        }
        if (event && engine != nullptr && engine->hasDevice(event->cameraUuid))
        {
            ledger->addStored(links->alertPath);
            // Within its camera's share of the store: the alerts it lets go
            // for this one stay on the server, passed over, and are told.
            for (const storage::DroppedEvents& dropped: storage::keepWaitingAlert(
                     *newEvents, std::move(*event), engine->devices(), engine->dropReports()))
            {
                for (const std::string& alertPath: dropped.alertPaths)
                    ledger->passOver(alertPath);
            }
        }
    }
}

rapidjson::Document HttpClient::getRequest(const std::string& path, size_t bodyLimit)
{
    return storage::parseJsonDocument(getBody(path, bodyLimit));
}

rapidjson::Document HttpClient::getAlert(const std::string& path)
{
    return storage::parseAlertDocument(getBody(path, storage::kMaxAlertDocumentSize));
}

std::string HttpClient::getBody(const std::string& path, size_t bodyLimit)
{
    HttpConnection::Answer answer = send("GET", path, bodyLimit);
    if (answer.status != 200)
        throw RequestError("Status " + std::to_string(answer.status));
    return std::move(answer.body);
}

void HttpClient::deleteRequest(const std::string& path)
{
    deleteOnServer(path, /*notFoundIsDone*/ false);
}

void HttpClient::deleteOnServer(const std::string& path, bool notFoundIsDone)
{
    const HttpConnection::Answer answer = send("DELETE", path, std::nullopt);
    if (answer.status != 200 && !(notFoundIsDone && answer.status == 404))
        throw RequestError("Status " + std::to_string(answer.status));
}

HttpConnection::Answer HttpClient::send(const char* method, const std::string& path, std::optional<size_t> bodyLimit)
{
    if (!running)
        throw Stopped();
    // No request goes out for an empty target.
    if (path.empty())
        throw RequestError("Connection");
    return client->request(method, path, bodyLimit);
}

void HttpClient::reportError(const std::string& message)
{
    utils::print(message);
    if (engine != nullptr)
        engine->reportError(message);
}

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
