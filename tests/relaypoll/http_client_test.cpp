// The alert poller against an alert server run by the test.
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include <veltrona/storage/alert_reader.h>
#include <veltrona/storage/event_storage.h>

#include <alert_documents.h>
#include <alert_server.h>
#include <net.h>
#include <sdk_capture.h>

#include "engine.h"
#include "http_client.h"

namespace veltrona::vms_server_plugins::relaypoll_plugin {
namespace {

using namespace std::chrono_literals;
using storage::EventInfo;
using storage::EventStorage;
using test::AlertServer;
using test::alertDocument;

constexpr char kCamera[] = "6d0f5c8e-1b1e-4c5a-9a57-3f1f0f7e2c01";
constexpr int32_t kNever = -1; //< A period of more than a century.

EventInfo emitted(const std::string& name)
{
    EventInfo event;
    event.cameraUuid = kCamera;
    event.alertPath = "/alerts/" + name + "?";
    event.alertVideoPath = "/videos/alerts/" + name + "?";
    return event;
}

class HttpClientTest: public ::testing::Test
{
protected:
    HttpClientTest()
    {
        engine->setHandler(&diagnostics);
        engine->registerDevice(kCamera);
    }

    ~HttpClientTest() override { engine->setHandler(nullptr); }

    std::unique_ptr<HttpClient> makeClient(int32_t period = kNever, std::string url = "")
    {
        return std::make_unique<HttpClient>(engine.get(), url.empty() ? server.baseUrl() : url, 10,
            newEvents, emittedEvents, ledger, period, 3, 5, 300000);
    }

    size_t storedCount()
    {
        size_t count = 0;
        while (!newEvents->isEmpty())
        {
            newEvents->takeLastEvent();
            ++count;
        }
        return count;
    }

    AlertServer server;
    test::DiagnosticCollector diagnostics;
    nx::sdk::Ptr<Engine> engine{new Engine()};
    std::shared_ptr<EventStorage> newEvents = std::make_shared<EventStorage>();
    std::shared_ptr<EventStorage> emittedEvents = std::make_shared<EventStorage>();
    std::shared_ptr<AlertLedger> ledger = std::make_shared<AlertLedger>();
};

TEST_F(HttpClientTest, DeletesEmittedAlertsNewestFirstThenLists)
{
    emittedEvents->addEvent(emitted("a"));
    emittedEvents->addEvent(emitted("b"));
    auto client = makeClient();

    EXPECT_TRUE(client->poll());
    EXPECT_EQ(server.requestLines(), (std::vector<std::string>{
        "DELETE /alerts/b?", "DELETE /videos/alerts/b?",
        "DELETE /alerts/a?", "DELETE /videos/alerts/a?",
        "GET /list?Order=1&MaxAlert=10"}));
    EXPECT_TRUE(emittedEvents->isEmpty());
    EXPECT_TRUE(diagnostics.descriptions().empty());
}

TEST_F(HttpClientTest, SendsExactlyTheStandardHeadersOnAFreshConnection)
{
    emittedEvents->addEvent(emitted("a"));
    server.serveAlert("/alerts/1", alertDocument(kCamera, 1700000000000));
    server.listServedAlerts();
    auto client = makeClient();
    ASSERT_TRUE(client->poll());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4U); // Two deletions, the list, the alert.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Accept", "*/*"},
        {"Connection", "close"},
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"User-Agent", "cpp-httplib/0.9"},
    };
    for (const auto& request: requests)
    {
        EXPECT_EQ(request.headers, expected) << request.method << " " << request.target;
        EXPECT_FALSE(request.hasBody);
    }
    EXPECT_EQ(requests[3].target, "/alerts/1?");
}

TEST_F(HttpClientTest, AFailedDeletionEndsTheCycleAndLosesOnlyThatAlert)
{
    emittedEvents->addEvent(emitted("a"));
    emittedEvents->addEvent(emitted("b"));
    server.setDeleteStatus("/alerts/b?", 404);
    auto client = makeClient();
    test::PrintCapture printed;

    EXPECT_FALSE(client->poll());
    EXPECT_EQ(server.requestLines(), (std::vector<std::string>{"DELETE /alerts/b?"}));
    EXPECT_EQ(diagnostics.descriptions(), (std::vector<std::string>{"Network delete error: Status 404"}));
    EXPECT_EQ(printed.lines(), (std::vector<std::string>{"Network delete error: Status 404"}));

    server.clearRequests();
    EXPECT_TRUE(client->poll());
    EXPECT_EQ(server.requestLines(), (std::vector<std::string>{
        "DELETE /alerts/a?", "DELETE /videos/alerts/a?", "GET /list?Order=1&MaxAlert=10"}));
}

TEST_F(HttpClientTest, AnEmittedAlertWithoutVideoPathFailsItsSecondDeletionWithoutARequest)
{
    EventInfo event = emitted("a");
    event.alertVideoPath.clear();
    emittedEvents->addEvent(event);
    auto client = makeClient();

    EXPECT_FALSE(client->poll());
    EXPECT_EQ(server.requestLines(), (std::vector<std::string>{"DELETE /alerts/a?"}));
    EXPECT_EQ(diagnostics.descriptions(), (std::vector<std::string>{"Network delete error: Connection"}));
}

TEST_F(HttpClientTest, ListsThatHoldNoUsableElementEndTheCycleQuietly)
{
    for (const std::string list: {"not json", R"({"alertURL":"http://h/a"})", "[]", "[1,\"x\",null,[]]", ""})
    {
        SCOPED_TRACE(list);
        server.clearRequests();
        server.setList(list);
        auto client = makeClient();
        EXPECT_TRUE(client->poll());
        EXPECT_EQ(server.requestLines(), (std::vector<std::string>{"GET /list?Order=1&MaxAlert=10"}));
    }
    EXPECT_TRUE(newEvents->isEmpty());
    EXPECT_TRUE(diagnostics.descriptions().empty());
}

TEST_F(HttpClientTest, FetchesOnlyElementsWithBothUrlsAsTexts)
{
    const std::string base = server.baseUrl();
    server.serveAlert("/alerts/ok", alertDocument(kCamera, 1));
    server.setList("["
        R"({"alertURL":")" + base + R"(/alerts/1"},)"
        R"({"alertVideoURL":")" + base + R"(/videos/2"},)"
        R"({"alertURL":5,"alertVideoURL":")" + base + R"(/videos/3"},)"
        R"({"alertURL":")" + base + R"(/alerts/4","alertVideoURL":null},)"
        R"({"alertURL":")" + base + R"(/alerts/ok#frag","alertVideoURL":"ftp://elsewhere/videos/ok?q=1"})"
        "]");
    auto client = makeClient();

    EXPECT_TRUE(client->poll());
    EXPECT_EQ(server.requestLines(), (std::vector<std::string>{
        "GET /list?Order=1&MaxAlert=10", "GET /alerts/ok?"}));
    ASSERT_FALSE(newEvents->isEmpty());
    const EventInfo stored = newEvents->takeLastEvent();
    EXPECT_EQ(stored.alertPath, "/alerts/ok?");
    EXPECT_EQ(stored.alertVideoPath, "/videos/ok?q=1");
    EXPECT_EQ(stored.cameraUuid, kCamera);
    EXPECT_EQ(stored.durationSec, 3);
    EXPECT_TRUE(newEvents->isEmpty());
}

TEST_F(HttpClientTest, AnAlertUrlWithoutSchemeIsReportedAndTheNextElementStillFetched)
{
    server.serveAlert("/alerts/2", alertDocument(kCamera, 2));
    server.setList(R"([{"alertURL":"/alerts/1","alertVideoURL":"/videos/1"},)"
        R"({"alertURL":"http://x/alerts/2","alertVideoURL":"/videos/2"}])");
    auto client = makeClient();
    test::PrintCapture printed;

    EXPECT_TRUE(client->poll());
    const std::string message = "Parse error: Invalid url \"/alerts/1\" ";
    EXPECT_EQ(diagnostics.descriptions(), (std::vector<std::string>{message}));
    EXPECT_EQ(printed.lines(), (std::vector<std::string>{message}));
    EXPECT_EQ(server.requestLines(), (std::vector<std::string>{
        "GET /list?Order=1&MaxAlert=10", "GET /alerts/2?"}));
    ASSERT_EQ(storedCount(), 1U);
}

TEST_F(HttpClientTest, AnAlertOfAnUnknownCameraIsFetchedAgainEveryCycleAndNeverDeleted)
{
    server.serveAlert("/alerts/other", alertDocument("ffffffff-0000-0000-0000-000000000000", 1));
    server.serveAlert("/alerts/braced", alertDocument(std::string("{") + kCamera + "}", 1));
    server.serveAlert("/alerts/notobject", "[1]");
    server.listServedAlerts();
    auto client = makeClient();

    for (int cycle = 1; cycle <= 2; ++cycle)
    {
        ASSERT_TRUE(client->poll());
        EXPECT_EQ(server.countRequests("GET", "/alerts/other?"), static_cast<size_t>(cycle));
        EXPECT_EQ(server.countRequests("GET", "/alerts/braced?"), static_cast<size_t>(cycle));
        EXPECT_EQ(server.countRequests("GET", "/alerts/notobject?"), static_cast<size_t>(cycle));
    }
    EXPECT_TRUE(newEvents->isEmpty());
    EXPECT_EQ(server.countRequests("DELETE", "/alerts/other?"), 0U);
}

TEST_F(HttpClientTest, AnAlertWaitingToBeShownIsNotStoredTwice)
{
    server.serveAlert("/alerts/1", alertDocument(kCamera, 1));
    server.listServedAlerts();
    auto client = makeClient();

    ASSERT_TRUE(client->poll());
    ASSERT_TRUE(client->poll());
    EXPECT_EQ(server.countRequests("GET", "/alerts/1?"), 1U);

    // Shown by its agent: deleted in the next cycle. Had the deletion failed
    // and the server still listed it, it would be fetched again.
    ASSERT_EQ(storedCount(), 1U);
    EventInfo shown = emitted("1");
    shown.alertPath = "/alerts/1?";
    emittedEvents->addEvent(shown);
    server.setDeleteStatus("/alerts/1?", 500);
    EXPECT_FALSE(client->poll());
    EXPECT_EQ(diagnostics.descriptions().back(), "Network delete error: Status 500");
    ASSERT_TRUE(client->poll());
    EXPECT_EQ(server.countRequests("GET", "/alerts/1?"), 2U);
    EXPECT_EQ(storedCount(), 1U);
}

TEST_F(HttpClientTest, FailedRequestsAreReportedByName)
{
    struct Case
    {
        std::string name;
        std::string answer; //< Raw bytes of the answer to the list request.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"status", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", "Network error: Status 503"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "Network error: Read"},
        {"closed without answer", "", "Network error: Read"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1,2", "Network error: Read"},
        // A status line far beyond any header limit must not exhaust the
        // stack or the memory of the server process.
        {"endless status line", "HTTP/1.1 200 " + std::string(4 * 1024 * 1024, 'x') + "\r\n\r\n[]",
            "Network error: Answer too large"},
        {"endless header", "HTTP/1.1 200 OK\r\nX: " + std::string(1024 * 1024, 'y') + "\r\n\r\n[]",
            "Network error: Answer too large"},
        // Nor the lines that frame a chunked body, whether it is kept or not
        // (an error page's is not: its status stands).
        {"endless chunk line of an error page", "HTTP/1.1 500 Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"
            "400;" + std::string(4 * 1024 * 1024, 'x'), "Network error: Status 500"},
        {"endless trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\nX: "
            + std::string(4 * 1024 * 1024, 'y'), "Network error: Answer too large"},
    };
    for (const auto& testCase: cases)
    {
        SCOPED_TRACE(testCase.name);
        test::RawServer raw(testCase.answer);
        auto client = makeClient(kNever, "http://127.0.0.1:" + std::to_string(raw.port()));
        EXPECT_FALSE(client->poll());
        ASSERT_FALSE(diagnostics.descriptions().empty());
        EXPECT_EQ(diagnostics.descriptions().back(), testCase.message);
    }
}

// How the body of a raw answer is framed.
enum class BodyFraming
{
    none,         //< "Content-Length: 0".
    length,       //< Content-Length.
    chunked,      //< Transfer-Encoding: chunked.
    untilClose,   //< HTTP/1.0 without either: up to the end of the connection.
};

const char* framingName(BodyFraming framing)
{
    switch (framing)
    {
        case BodyFraming::none: return "no body";
        case BodyFraming::length: return "Content-Length";
        case BodyFraming::chunked: return "chunked";
        case BodyFraming::untilClose: return "up to the close";
    }
    return "?";
}

// A raw answer with that status and body, framed as given.
std::string rawAnswer(int status, BodyFraming framing, const std::string& body)
{
    const std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Server Error";
    const std::string line = " " + std::to_string(status) + " " + reason + "\r\n";
    switch (framing)
    {
        case BodyFraming::none:
            return test::sized("HTTP/1.1" + line, "");
        case BodyFraming::length:
            return test::sized("HTTP/1.1" + line + "Content-Type: text/html\r\n", body);
        case BodyFraming::chunked:
            return "HTTP/1.1" + line + "Transfer-Encoding: chunked\r\n\r\n" + test::chunked(body);
        case BodyFraming::untilClose:
            return "HTTP/1.0" + line + "\r\n" + body;
    }
    return {};
}

constexpr BodyFraming kFramings[] = {
    BodyFraming::none, BodyFraming::length, BodyFraming::chunked, BodyFraming::untilClose};

// One cycle of requests: the deletion of a shown alert "a", alert and video,
// then the list, which names alert "b", and alert "b". One of them is
// answered with a status and a body under test, the others with 200 and what
// they need.
class OneCycle
{
public:
    enum Request { alertDelete, videoDelete, list, alert };
    static constexpr Request kRequests[] = {alertDelete, videoDelete, list, alert};

    static std::string requestLine(Request request)
    {
        static const char* const kLines[] = {
            "DELETE /alerts/a?", "DELETE /videos/alerts/a?", "GET /list?Order=1&MaxAlert=10", "GET /alerts/b?"};
        return kLines[request];
    }

    static std::vector<std::string> requestLines(size_t count)
    {
        std::vector<std::string> lines;
        for (size_t i = 0; i < count; ++i)
            lines.push_back(requestLine(kRequests[i]));
        return lines;
    }

    // What a 200 answer to the request carries when it carries a body.
    static std::string content(Request request)
    {
        switch (request)
        {
            case alertDelete: return R"({"deleted": true})";
            case videoDelete: return "ok";
            case list: return R"([{"alertURL":"http://alerts.example/alerts/b",)"
                R"("alertVideoURL":"http://alerts.example/videos/alerts/b"}])";
            case alert: return alertDocument(kCamera, 2);
        }
        return {};
    }

    // Answers the request under test with the answer given (until
    // setAnswer(std::nullopt)), the others as an alert server does.
    OneCycle(Request tested, std::string answer):
        tested(tested),
        answer(std::move(answer)),
        raw([this](const std::string& head) { return respond(head); })
    {
    }

    void setAnswer(std::optional<std::string> newAnswer)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        answer = std::move(newAnswer);
    }

    const Request tested;
    test::RawServer& server() { return raw; }

private:
    std::string respond(const std::string& head)
    {
        for (const Request request: kRequests)
        {
            if (head.rfind(requestLine(request) + " ", 0) != 0)
                continue;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (request == tested && answer)
                    return *answer;
            }
            const bool deletion = request == alertDelete || request == videoDelete;
            return test::sized("HTTP/1.1 200 OK\r\n", deletion ? "" : content(request));
        }
        return rawAnswer(404, BodyFraming::none, "");
    }

    std::mutex mutex;
    std::optional<std::string> answer;
    test::RawServer raw;
};

// Every answer is read to its end as its framing says, whatever its status
// and whatever the request: a body that is not used (a deletion's, an error
// status's) changes nothing. A status other than 200 is reported by its
// number; a failed alert GET is a passing error, the alert is fetched again
// in the next cycle.
TEST_F(HttpClientTest, AnswersWithABodyAreReadWhateverTheirStatusAndRequest)
{
    for (const OneCycle::Request request: OneCycle::kRequests)
    {
        for (const int status: {200, 404, 500})
        {
            for (const BodyFraming framing: kFramings)
            {
                const bool get = request == OneCycle::list || request == OneCycle::alert;
                // A GET's 200 answer needs its body.
                if (get && status == 200 && framing == BodyFraming::none)
                    continue;
                SCOPED_TRACE(OneCycle::requestLine(request) + " answered " + std::to_string(status) + ", "
                    + framingName(framing));
                const std::string body = status == 200 ? OneCycle::content(request)
                    : status == 404 ? "not found" : test::errorPage(status);
                OneCycle cycle(request, rawAnswer(status, framing, body));
                emittedEvents->addEvent(emitted("a"));
                ledger = std::make_shared<AlertLedger>();
                auto client = makeClient(kNever, cycle.server().baseUrl());
                std::optional<test::PrintCapture> printed(std::in_place);

                const bool ok = status == 200;
                EXPECT_EQ(client->poll(), ok);
                EXPECT_EQ(cycle.server().requestLines(), OneCycle::requestLines(ok ? 4 : request + 1));
                const std::string failure = get ? "Network error: Status " : "Network delete error: Status ";
                EXPECT_EQ(printed->lines(),
                    ok ? std::vector<std::string>{} : std::vector<std::string>{failure + std::to_string(status)});
                EXPECT_EQ(cycle.server().unreadAnswers(), 0U);

                // The server answers everything now: alert "b" is stored once,
                // fetched again only when its GET failed.
                cycle.setAnswer(std::nullopt);
                printed.emplace();
                EXPECT_TRUE(client->poll());
                EXPECT_TRUE(printed->lines().empty());
                const auto lines = cycle.server().requestLines();
                EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /alerts/b?"),
                    request == OneCycle::alert && !ok ? 2 : 1);
                EXPECT_EQ(storedCount(), 1U);
                EXPECT_TRUE(emittedEvents->isEmpty());
            }
        }
    }
}

// A deletion that a settings update cut short is sent again; a 404 then
// means that the server did the first one: done, whatever the answer's body.
TEST_F(HttpClientTest, ARetriedDeletionAnswered404IsDoneWithOrWithoutABody)
{
    for (const Deletion::Step step: {Deletion::Step::alert, Deletion::Step::video})
    {
        for (const BodyFraming framing: kFramings)
        {
            const OneCycle::Request retried = step == Deletion::Step::alert ? OneCycle::alertDelete
                : OneCycle::videoDelete;
            SCOPED_TRACE(OneCycle::requestLine(retried) + ", " + framingName(framing));
            OneCycle cycle(retried, rawAnswer(404, framing, test::errorPage(404)));
            ledger = std::make_shared<AlertLedger>();
            ledger->addUnfinished(Deletion{"/alerts/a?", "/videos/alerts/a?", step, /*cutShort*/ true});
            auto client = makeClient(kNever, cycle.server().baseUrl());
            test::PrintCapture printed;

            EXPECT_TRUE(client->poll());
            std::vector<std::string> expected = OneCycle::requestLines(4);
            if (step == Deletion::Step::video)
                expected.erase(expected.begin());
            EXPECT_EQ(cycle.server().requestLines(), expected);
            EXPECT_TRUE(printed.lines().empty());
            EXPECT_EQ(cycle.server().unreadAnswers(), 0U);
            EXPECT_EQ(storedCount(), 1U);
        }
    }
}

// A body that is not used is read up to a bound of its own, however it is
// framed. One that cannot be read to its end, beyond that bound or cut short
// by the close, leaves the answer its status: a deletion answered 200 is
// done and the cycle goes on, an error status is reported by its number (an
// alert whose GET failed so is no oversized alert, it is fetched again). A
// body that is used and cut short fails the request.
// An unused body whose last bytes never come, the connection held open
// beyond the read time: the request's outcome is still its status.
TEST_F(HttpClientTest, AnAnswerIsItsStatusWhenItsUnusedBodyStalls)
{
    struct Case
    {
        std::string requestLine;
        std::string head;
        std::vector<std::string> requests; //< Those the server gets.
        std::string report;                //< Empty: the cycle runs to its end.
    };
    const std::vector<Case> cases = {
        {"DELETE /alerts/a?", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
            {"DELETE /alerts/a?", "DELETE /videos/alerts/a?", "GET /list?Order=1&MaxAlert=10"}, ""},
        {"GET /list?Order=1&MaxAlert=10", "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n",
            {"DELETE /alerts/a?", "DELETE /videos/alerts/a?", "GET /list?Order=1&MaxAlert=10"},
            "Network error: Status 503"},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.requestLine);
        test::RawServer raw(
            [&](const std::string& head) {
                // Ten bytes of a body of 100, or of a first chunk of 1 KiB.
                const bool chunked = testCase.head.find("chunked") != std::string::npos;
                if (head.rfind(testCase.requestLine + " ", 0) == 0)
                    return testCase.head + (chunked ? "400\r\n" : "") + "0123456789";
                if (head.rfind("GET /list", 0) == 0)
                    return test::sized("HTTP/1.1 200 OK\r\n", "[]");
                return test::sized("HTTP/1.1 200 OK\r\n", "");
            },
            std::chrono::seconds(8));
        emittedEvents->addEvent(emitted("a"));
        ledger = std::make_shared<AlertLedger>();
        auto client = makeClient(kNever, raw.baseUrl());
        test::PrintCapture printed;
        EXPECT_EQ(client->poll(), testCase.report.empty());
        EXPECT_EQ(raw.requestLines(), testCase.requests);
        EXPECT_EQ(printed.lines(), testCase.report.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{testCase.report});
    }
}

TEST_F(HttpClientTest, AnAnswerIsItsStatusWhenItsUnusedBodyCannotBeReadToItsEnd)
{
    constexpr size_t kBound = HttpConnection::kMaxDiscardedBodySize;
    struct Case
    {
        OneCycle::Request request;
        int status;
        size_t size;
        bool cutShort; //< The connection ends before the body does.
        std::string report; //< Empty: the cycle runs to its end.
    };
    const std::vector<Case> cases = {
        {OneCycle::list, 500, kBound, false, "Network error: Status 500"},
        {OneCycle::list, 500, kBound + 1, false, "Network error: Status 500"},
        {OneCycle::list, 503, 16 * 1024, true, "Network error: Status 503"},
        {OneCycle::alertDelete, 200, kBound + 1, false, ""},
        {OneCycle::alertDelete, 200, 17, true, ""},
        {OneCycle::videoDelete, 200, 3 * 1024 * 1024, false, ""},
        {OneCycle::videoDelete, 404, kBound + 1, false, "Network delete error: Status 404"},
        {OneCycle::videoDelete, 500, 16 * 1024, true, "Network delete error: Status 500"},
        {OneCycle::alert, 404, storage::kMaxAlertDocumentSize + 1, false, "Network error: Status 404"},
        {OneCycle::alert, 503, 16 * 1024, true, "Network error: Status 503"},
        {OneCycle::list, 200, 1000, true, "Network error: Read"},
        {OneCycle::alert, 200, 1000, true, "Network error: Read"},
    };
    for (const Case& testCase: cases)
    {
        for (const BodyFraming framing: {BodyFraming::length, BodyFraming::chunked, BodyFraming::untilClose})
        {
            // Up to the close, a body always comes to its end.
            if (testCase.cutShort && framing == BodyFraming::untilClose)
                continue;
            SCOPED_TRACE(OneCycle::requestLine(testCase.request) + " answered " + std::to_string(testCase.status)
                + " with " + std::to_string(testCase.size) + " bytes" + (testCase.cutShort ? " cut short" : "")
                + ", " + framingName(framing));
            std::string answer = rawAnswer(testCase.status, framing, std::string(testCase.size, 'x'));
            if (testCase.cutShort)
                answer.resize(answer.size() - 8);
            OneCycle cycle(testCase.request, answer);
            emittedEvents->addEvent(emitted("a"));
            ledger = std::make_shared<AlertLedger>();
            auto client = makeClient(kNever, cycle.server().baseUrl());
            std::optional<test::PrintCapture> printed(std::in_place);

            const bool ok = testCase.report.empty();
            EXPECT_EQ(client->poll(), ok);
            EXPECT_EQ(cycle.server().requestLines(), OneCycle::requestLines(ok ? 4 : testCase.request + 1));
            EXPECT_EQ(printed->lines(), ok ? std::vector<std::string>{} : std::vector<std::string>{testCase.report});

            cycle.setAnswer(std::nullopt);
            printed.emplace();
            EXPECT_TRUE(client->poll());
            EXPECT_TRUE(printed->lines().empty());
            EXPECT_EQ(storedCount(), 1U);
            EXPECT_EQ(ledger->passedOverCount(), 0U);
            EXPECT_TRUE(emittedEvents->isEmpty());
        }
    }
}

TEST_F(HttpClientTest, AnAnswerBeyondTheSizeLimitIsRefused)
{
    server.setList("[" + std::string(HttpClient::kMaxAnswerSize, ' ') + "]");
    auto client = makeClient();
    EXPECT_FALSE(client->poll());
    EXPECT_EQ(diagnostics.descriptions(), (std::vector<std::string>{"Network error: Answer too large"}));
}

// An alert answer is read up to the largest alert document: a larger one,
// however it is framed, is cut there, passed over with its report, and the
// cycle goes on with the next alert. It is not deleted, and not fetched again
// while the server lists it.
TEST_F(HttpClientTest, AnAlertLargerThanTheDocumentLimitIsPassedOverAndTheCycleGoesOn)
{
    constexpr size_t kLimit = storage::kMaxAlertDocumentSize;
    const auto sized = [](const std::string& body) { return test::sized("HTTP/1.1 200 OK\r\n", body); };
    const auto chunked = [](const std::string& body)
    {
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + test::chunked(body);
    };
    const auto untilClose = [](const std::string& body) { return "HTTP/1.0 200 OK\r\n\r\n" + body; };
    const std::string document = alertDocument(kCamera, 7);

    struct Case
    {
        std::string name;
        std::string answer; //< Of the large alert.
        bool read;
    };
    const std::vector<Case> cases = {
        {"Content-Length at the limit", sized(test::paddedTo(document, kLimit)), true},
        {"Content-Length beyond the limit", sized(test::paddedTo(document, kLimit + 1)), false},
        {"Content-Length of 1 GiB announced, little sent",
            "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + document, false},
        {"chunked at the limit", chunked(test::paddedTo(document, kLimit)), true},
        {"chunked, twice the limit", chunked(test::paddedTo(document, 2 * kLimit)), false},
        {"up to the end of the connection, beyond the limit", untilClose(test::paddedTo(document, kLimit + 1)),
            false},
    };
    for (const Case& testCase: cases)
    {
        SCOPED_TRACE(testCase.name);
        test::RawServer raw(
            [&](const std::string& head)
            {
                if (head.rfind("GET /list?", 0) == 0)
                {
                    return sized(R"([{"alertURL":"http://a/alerts/large","alertVideoURL":"http://a/v/large"},)"
                        R"({"alertURL":"http://a/alerts/small","alertVideoURL":"http://a/v/small"}])");
                }
                if (head.rfind("GET /alerts/large? ", 0) == 0)
                    return testCase.answer;
                return sized(alertDocument(kCamera, 8));
            });
        // An Engine of its own: the report is held back for 300 s once sent.
        nx::sdk::Ptr<Engine> caseEngine{new Engine()};
        test::DiagnosticCollector caseDiagnostics;
        caseEngine->setHandler(&caseDiagnostics);
        caseEngine->registerDevice(kCamera);
        const auto caseLedger = std::make_shared<AlertLedger>();
        const auto makeCaseClient = [&]()
        {
            return std::make_unique<HttpClient>(caseEngine.get(), raw.baseUrl(), 10, newEvents, emittedEvents,
                caseLedger, kNever, 3, 5, 300000);
        };
        auto client = makeCaseClient();
        test::PrintCapture printed;

        EXPECT_TRUE(client->poll());
        EXPECT_TRUE(client->poll());
        std::vector<int64_t> stored;
        while (!newEvents->isEmpty())
            stored.push_back(newEvents->takeLastEvent().timestamp);
        std::sort(stored.begin(), stored.end());
        const std::vector<std::string> fetchedOnce = {
            "GET /list?Order=1&MaxAlert=10", "GET /alerts/large?", "GET /alerts/small?",
            "GET /list?Order=1&MaxAlert=10"};
        EXPECT_EQ(raw.requestLines(), fetchedOnce);
        if (testCase.read)
        {
            EXPECT_EQ(stored, (std::vector<int64_t>{70000, 80000}));
            EXPECT_TRUE(caseDiagnostics.descriptions().empty());
        }
        else
        {
            EXPECT_EQ(stored, (std::vector<int64_t>{80000}));
            EXPECT_EQ(caseDiagnostics.descriptions(), (std::vector<std::string>{storage::kOversizedAlertReport}));
            EXPECT_EQ(printed.lines(), (std::vector<std::string>{storage::kOversizedAlertReport}));
        }
        // Nothing is deleted; the next poller remembers what was stored or
        // passed over as well.
        client.reset();
        auto next = makeCaseClient();
        EXPECT_TRUE(next->poll());
        EXPECT_EQ(raw.requestLines().size(), fetchedOnce.size() + 1);
        EXPECT_TRUE(newEvents->isEmpty());
        next.reset();
        caseEngine->setHandler(nullptr);
    }
}

// A passed-over alert is remembered only while the server lists it: the
// memory never outgrows the list, and a later alert of the same address is
// fetched.
TEST_F(HttpClientTest, APassedOverAlertIsForgottenOnceTheListNoLongerNamesIt)
{
    const std::string base = server.baseUrl();
    const std::string large = R"({"alertURL":")" + base + R"(/alerts/large","alertVideoURL":")" + base + R"(/v/1"})";
    const std::string small = R"({"alertURL":")" + base + R"(/alerts/small","alertVideoURL":")" + base + R"(/v/2"})";
    server.serveAlert("/alerts/large", test::paddedTo(alertDocument(kCamera, 1), storage::kMaxAlertDocumentSize + 1));
    server.serveAlert("/alerts/small", alertDocument(kCamera, 2));
    auto client = makeClient();

    server.setList("[" + large + "," + small + "]");
    ASSERT_TRUE(client->poll());
    ASSERT_TRUE(client->poll());
    EXPECT_EQ(server.countRequests("GET", "/alerts/large?"), 1U);
    EXPECT_EQ(ledger->passedOverCount(), 1U);

    server.setList("[" + small + "]");
    ASSERT_TRUE(client->poll());
    EXPECT_EQ(ledger->passedOverCount(), 0U);

    // Smaller now: read and stored.
    server.serveAlert("/alerts/large", alertDocument(kCamera, 3));
    server.setList("[" + large + "]");
    ASSERT_TRUE(client->poll());
    EXPECT_EQ(server.countRequests("GET", "/alerts/large?"), 2U);
    EXPECT_EQ(server.countRequests("GET", "/alerts/small?"), 1U);
    EXPECT_EQ(storedCount(), 2U);
    EXPECT_EQ(diagnostics.descriptions(), (std::vector<std::string>{storage::kOversizedAlertReport}));
}

TEST_F(HttpClientTest, AnUnreachableServerIsPrintedEveryCycleAndReportedOnce)
{
    auto client = makeClient(kNever, "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()));
    test::PrintCapture printed;
    for (int cycle = 0; cycle < 3; ++cycle)
        EXPECT_FALSE(client->poll());
    EXPECT_EQ(printed.lines(), std::vector<std::string>(3, "Network error: Connection"));
    EXPECT_EQ(diagnostics.descriptions(), (std::vector<std::string>{"Network error: Connection"}));
    EXPECT_TRUE(diagnostics.allErrorsCaptionedError());
}

TEST_F(HttpClientTest, WithAPeriodOfZeroPollsOverAndOver)
{
    auto client = makeClient(0);
    EXPECT_TRUE(server.waitFor(
        [](const auto& requests) { return requests.size() >= 3; }));
    client->stop();
    for (const auto& line: server.requestLines())
        EXPECT_EQ(line, "GET /list?Order=1&MaxAlert=10");
}

TEST_F(HttpClientTest, StopCutsARunningCycleShortWithoutReportingIt)
{
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    server.setBeforeAnswer(
        [release](const test::RecordedRequest&) { release.wait_for(std::chrono::seconds(30)); });
    server.serveAlert("/alerts/1", alertDocument(kCamera, 1));
    server.listServedAlerts();
    emittedEvents->addEvent(emitted("a"));

    auto client = makeClient(0);
    ASSERT_TRUE(server.waitFor([](const auto& requests) { return !requests.empty(); }));
    // The server holds its answer until after stop() has returned.
    client->stop();
    client->stop();
    released.set_value();

    EXPECT_EQ(server.requestLines(), (std::vector<std::string>{"DELETE /alerts/a?"}));
    EXPECT_TRUE(diagnostics.descriptions().empty());
    EXPECT_FALSE(client->isRunning());
    EXPECT_FALSE(client->poll());
    EXPECT_EQ(server.requestLines(), (std::vector<std::string>{"DELETE /alerts/a?"}));

    // The alert whose deletion was cut short waits for the next poller, which
    // deletes it first, alert and video.
    server.setBeforeAnswer(nullptr);
    server.clearRequests();
    auto next = makeClient();
    EXPECT_TRUE(next->poll());
    EXPECT_EQ(server.requestLines(), (std::vector<std::string>{
        "DELETE /alerts/a?", "DELETE /videos/alerts/a?", "GET /list?Order=1&MaxAlert=10", "GET /alerts/1?"}));
    EXPECT_TRUE(emittedEvents->isEmpty());
    EXPECT_TRUE(diagnostics.descriptions().empty());
}

TEST_F(HttpClientTest, BuildsTheListPathFromMaxAlertAsUnsigned)
{
    for (const auto& [maxAlert, path]: std::vector<std::pair<int32_t, std::string>>{
        {10, "/list?Order=1&MaxAlert=10"}, {0, "/list?Order=1&MaxAlert=0"},
        {-1, "/list?Order=1&MaxAlert=4294967295"}})
    {
        HttpClient client(
            engine.get(), server.baseUrl(), maxAlert, newEvents, emittedEvents, ledger, kNever, 3, 5, 300000);
        EXPECT_EQ(client.getListPath(), path);
    }
}

TEST_F(HttpClientTest, RefusesUrlsOfOtherSchemesAndOverlongPorts)
{
    EXPECT_THROW(makeClient(kNever, "ftp://127.0.0.1:8123"), std::invalid_argument);
    EXPECT_THROW(makeClient(kNever, "https://127.0.0.1:8123"), std::invalid_argument);
    EXPECT_THROW(makeClient(kNever, "http://127.0.0.1:2147483648"), std::out_of_range);
}

} // namespace
} // namespace veltrona::vms_server_plugins::relaypoll_plugin
