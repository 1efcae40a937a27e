/*
 * Runs two kinds of HTTP server on loopback for tests, each on a thread of its own. The first is
 * built on httplib: its handler records a request, wakes the waiting test, then makes the answer
 * from tables that the test can change at any time. The second works on plain sockets, sends
 * whatever text a responder returns and notes whether the client read it to its end. In both, one
 * mutex guards the records and one condition variable announces changes to them, while callbacks
 * that make or delay an answer run without the mutex. The functions at the end build answer texts.
 */
#include "alert_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <stdexcept>

#include <httplib.h>

#include "net.h"

namespace veltrona::test {

namespace {

// Gives an answer without a body one, as most servers do, framed as asked.
void addBody(httplib::Response& response, AlertServer::Bodies bodies)
{
    std::string body = response.body;
    std::string type = "application/json";
    if (body.empty())
    {
        body = response.status == 200 ? R"({"deleted": true})" : errorPage(response.status);
        type = response.status == 200 ? type : "text/html";
    }
    if (bodies == AlertServer::Bodies::length)
    {
        response.set_content(body, type);
        return;
    }
    response.body.clear();
    // The provider runs when the response is sent, after this function has returned, so it
    // captures its own copy of the body.
    response.set_chunked_content_provider(type,
        [body](size_t, httplib::DataSink& sink)
        {
            // Two chunks (one for a body of one byte: an empty chunk would
            // end the body) and the last one.
            const size_t half = body.size() / 2;
            // The 17 bytes of {"deleted": true} go out as chunks of 8 and 9; for one byte half is
            // 0 and only the second write happens.
            if (half != 0)
                sink.write(body.data(), half);
            sink.write(body.data() + half, body.size() - half);
            sink.done();
            return true;
        });
}

// Headers that the server library adds to each request it receives.
const std::set<std::string> kServerSideHeaders = {"LOCAL_ADDR", "LOCAL_PORT", "REMOTE_ADDR", "REMOTE_PORT"};

RecordedRequest record(const httplib::Request& request)
{
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.target = request.target;
    for (const auto& [name, value]: request.headers)
    {
        // Leaves out what the client did not send, so that a test can compare the headers with
        // those it expects.
        if (kServerSideHeaders.count(name) == 0)
            recorded.headers.emplace_back(name, value);
    }
    recorded.hasBody = !request.body.empty();
    return recorded;
}

} // namespace

int serveOnLoopback(httplib::Server& server, std::thread& thread)
{
    // Binding here, not on the thread, makes the port known and a failure throwable before any
    // thread exists.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        throw std::runtime_error("The alert server cannot listen");
    // The thread keeps a reference to the server, so the caller must stop the server and join the
    // thread before destroying it.
    thread = std::thread([&server]() { server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // 6000 sleeps of 5 ms are 30 s; the deadline also ends the loop on time when the sleeps take
    // longer than asked.
    for (int i = 0; i < 6000 && !server.is_running() && std::chrono::steady_clock::now() < deadline; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!server.is_running())
    {
        server.stop();
        // The thread has to be joined before the throw: destroying a std::thread that is still
        // joinable terminates the program.
        thread.join();
        throw std::runtime_error("The alert server does not serve 30 s after it was started");
    }
    return port;
}

AlertServer::AlertServer(): m_server(std::make_unique<httplib::Server>())
{
    const auto handler =
        [this](const httplib::Request& request, httplib::Response& response)
        {
            const RecordedRequest recorded = record(request);
            std::function<void(const RecordedRequest&)> beforeAnswer;
            {
                // The request is recorded before the hook runs, so waitFor() can see a request
                // whose answer is still held back. The hook is copied and called without the lock,
                // so that it may use this object's methods and the test can go on meanwhile.
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(recorded);
                beforeAnswer = m_beforeAnswer;
            }
            m_changed.notify_all();
            if (beforeAnswer)
                beforeAnswer(recorded);

            std::function<void(const RecordedRequest&)> beforeSending;
            {
                // The tables are read only now, after the first hook, so a change made while the
                // answer was held applies to this answer.
                const std::lock_guard<std::mutex> lock(m_mutex);
                beforeSending = m_beforeSending;
                if (request.method == "GET" && request.path == "/list")
                {
                    response.status = m_listStatus;
                    response.set_content(listBody(), "application/json");
                }
                else if (request.method == "GET")
                {
                    // Alerts are found by path, set statuses by the whole target: a status for
                    // "/a" does not apply to "/a?x=1", though both name the same alert.
                    const auto it = m_alerts.find(request.path);
                    const auto status = m_getStatus.find(request.target);
                    // A set status of 200 falls through to the lookup, so it still gives 404 where
                    // no alert is served.
                    if (status != m_getStatus.end() && status->second != 200)
                        response.status = status->second;
                    else if (it == m_alerts.end())
                        response.status = 404;
                    else
                        response.set_content(it->second, "application/json");
                }
                else
                {
                    const bool served = m_alerts.count(request.path) != 0 || m_videos.count(request.path) != 0;
                    const auto it = m_deleteStatus.find(request.target);
                    // A status set for the target wins over deleteOnlyServed(); without one, an
                    // unserved path gives 404 in that mode and 200 otherwise.
                    response.status = it != m_deleteStatus.end() ? it->second
                        : m_deleteOnlyServed && !served ? 404 : 200;
                    // Only 200 removes something; with any other set status the alert or video
                    // stays. Erasing a path that is absent does nothing.
                    if (response.status == 200)
                    {
                        m_alerts.erase(request.path);
                        m_videos.erase(request.path);
                    }
                }
                if (m_bodies != Bodies::none)
                    addBody(response, m_bodies);
            }
            if (beforeSending)
                beforeSending(recorded);
        };
    m_server->Get(".*", handler);
    m_server->Delete(".*", handler);

    // Comes last, because requests can reach the handler from here on and it uses the other
    // members.
    m_port = veltrona::test::serveOnLoopback(*m_server, m_thread);
}

AlertServer::~AlertServer()
{
    // Stopping and joining comes before the members are destroyed, since the handler uses them. A
    // hook that still blocks would hold up the join.
    m_server->stop();
    m_thread.join();
}

std::string AlertServer::baseUrl() const
{
    // Needs no lock, as the port is fixed after construction; listBody() relies on that, calling
    // this with m_mutex held.
    return loopbackHttpUrl(m_port);
}

void AlertServer::setList(std::string body, int status)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_list = std::move(body);
    m_listStatus = status;
    // A given list replaces the built one until listServedAlerts() is called again.
    m_listServed = false;
}

void AlertServer::listServedAlerts()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_listServed = true;
    m_listStatus = 200;
}

void AlertServer::serveAlert(const std::string& path, const std::string& document)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_alerts[path] = document;
    // Serving a path again replaces its document and also brings back a deleted video.
    m_videos.insert("/videos" + path);
}

void AlertServer::deleteOnlyServed()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_deleteOnlyServed = true;
}

void AlertServer::setDeleteStatus(const std::string& target, int status)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A status of 200 makes the DELETE succeed even for an unserved path after deleteOnlyServed().
    m_deleteStatus[target] = status;
}

void AlertServer::setGetStatus(const std::string& target, int status)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_getStatus[target] = status;
}

void AlertServer::answerWithBodies(Bodies bodies)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_bodies = bodies;
}

void AlertServer::setBeforeAnswer(std::function<void(const RecordedRequest&)> hook)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // An empty function switches the hook off; a request that has already copied the old one still
    // runs it.
    m_beforeAnswer = std::move(hook);
}

void AlertServer::setBeforeSending(std::function<void(const RecordedRequest&)> hook)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_beforeSending = std::move(hook);
}

// The caller must hold m_mutex. Locking it here would deadlock, as the handler already has it.
std::string AlertServer::listBody() const
{
    if (!m_listServed)
        return m_list;
    // The server names its alerts by full URL; the video of alert P is P with
    // "/videos" in front.
    std::string body = "[";
    // The video URL is written for each alert, even when its video has been deleted: m_videos is
    // not consulted.
    for (const auto& [path, document]: m_alerts)
    {
        // The text is longer than "[" from the second alert on, so the commas stand only between
        // entries.
        if (body.size() > 1)
            body += ",";
        body += R"({"alertURL":")" + baseUrl() + path + R"(","alertVideoURL":")" + baseUrl() + "/videos"
            + path + R"(","id":7})";
    }
    return body + "]";
}

std::vector<RecordedRequest> AlertServer::requests() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, which the caller can read while further requests arrive.
    return m_requests;
}

std::vector<std::string> AlertServer::requestLines() const
{
    std::vector<std::string> lines;
    for (const auto& request: requests())
        lines.push_back(request.method + " " + request.target);
    return lines;
}

bool AlertServer::waitFor(
    const std::function<bool(const std::vector<RecordedRequest>&)>& predicate,
    std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate runs with m_mutex held, so it must not call methods of this object that lock
    // it. It is checked at once, so earlier requests count, and then after each notification; on
    // timeout its last result is returned.
    return m_changed.wait_for(lock, timeout, [&]() { return predicate(m_requests); });
}

size_t AlertServer::countRequests(const std::string& method, const std::string& target) const
{
    size_t count = 0;
    for (const auto& request: requests())
        count += request.method == method && request.target == target ? 1 : 0;
    return count;
}

void AlertServer::clearRequests()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

std::vector<RecordedRequest> AlertServer::takeRequests()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordedRequest> taken;
    // Swapping under one lock loses nothing, whereas a request arriving between requests() and
    // clearRequests() would be dropped unseen.
    taken.swap(m_requests);
    return taken;
}

RawServer::RawServer(std::string answer):
    RawServer([answer = std::move(answer)](const std::string&) { return answer; })
{
}

RawServer::RawServer(Responder responder, std::chrono::milliseconds holdOpen):
    m_responder(std::move(responder)),
    m_holdOpen(holdOpen)
{
    m_listener = listenOnLoopback(&m_port);

    // Started in the body, not in the initialiser list, because the mutex and counters it uses are
    // declared after m_thread.
    m_thread = std::thread(
        [this]()
        {
            for (;;)
            {
                {
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_stopping)
                        return;
                }
                pollfd listener{m_listener, POLLIN, 0};
                // Waits at most 50 ms, so that m_stopping is looked at regularly; a blocking
                // accept() would keep the destructor waiting for a client.
                if (::poll(&listener, 1, 50) <= 0)
                    continue;
                const int connection = ::accept(m_listener, nullptr, nullptr);
                if (connection < 0)
                    continue;
                // Limits how long a silent client can hold up the only thread, and with it the
                // destructor.
                setSocketTimeouts(connection, 5);
                const std::string request = readRequestHead(connection);
                {
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    const std::string line = request.substr(0, request.find("\r\n"));
                    // Cuts the protocol version: "GET /list HTTP/1.1" becomes "GET /list". Each
                    // accepted connection adds exactly one entry, even for an empty head, which
                    // unreadAnswers() relies on.
                    m_requestLines.push_back(line.substr(0, line.rfind(' ')));
                }
                m_changed.notify_all();
                // The responder runs without the lock, so it may block or query this server. If
                // sending fails, the waits below are skipped and the answer counts as unread.
                bool readToTheEnd = sendAll(connection, m_responder(request));
                if (readToTheEnd && m_holdOpen.count() > 0)
                {
                    // Until the client closes (readable at its end) or the
                    // time is over.
                    pollfd client{connection, POLLIN, 0};
                    ::poll(&client, 1, int(m_holdOpen.count()));
                }
                if (readToTheEnd)
                {
                    // The client's end: 0 once it closes after reading every
                    // byte, a reset when it closed with bytes unread.
                    ::shutdown(connection, SHUT_WR);
                    char byte = 0;
                    // Only an orderly close gives 0. More bytes from the client, a reset or a
                    // timeout count the answer as unread.
                    readToTheEnd = ::recv(connection, &byte, 1, 0) == 0;
                }
                ::close(connection);
                {
                    // Both counters change under one lock, so no reader sees an ended connection
                    // without its verdict.
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_connections;
                    m_unreadAnswers += readToTheEnd ? 0 : 1;
                }
                m_changed.notify_all();
            }
        });
}

RawServer::~RawServer()
{
    {
        // The lock is released before the join, since the thread needs it to read the flag. The
        // listener is closed last, because the thread polls it until it ends.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_thread.join();
    ::close(m_listener);
}

std::string RawServer::baseUrl() const
{
    return loopbackHttpUrl(m_port);
}

size_t RawServer::connections() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Counts ended connections only, so it can be lower than the number of request lines.
    return m_connections;
}

size_t RawServer::unreadAnswers() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [this]() { return m_connections == m_requestLines.size(); });
    // With three requests, two ended connections and one of those unread, this gives 1 + (3 - 2) =
    // 2. The difference cannot go below zero, as a line is recorded before its connection is
    // counted.
    return m_unreadAnswers + (m_requestLines.size() - m_connections);
}

std::vector<std::string> RawServer::requestLines() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestLines;
}

bool RawServer::waitFor(
    const std::function<bool(const std::vector<std::string>&)>& predicate, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate runs under the lock, as in AlertServer, and may see a request line before its
    // answer is sent.
    return m_changed.wait_for(lock, timeout, [&]() { return predicate(m_requestLines); });
}

std::string sized(const std::string& head, const std::string& body)
{
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked(const std::string& body)
{
    std::string text;
    // 70000 bytes give chunks of 65536 and 4464 bytes, with the sizes "10000" and "1170" in
    // hexadecimal. An empty body skips the loop and leaves just the last chunk.
    for (size_t at = 0; at < body.size(); at += 65536)
    {
        const std::string chunk = body.substr(at, 65536);
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
        text += size + chunk + "\r\n";
    }
    return text + "0\r\n\r\n";
}

std::string errorPage(int status)
{
    const std::string code = std::to_string(status);
    std::string page = "<!DOCTYPE html>\n<html><head><title>Error " + code + "</title></head>\n<body><h1>Error "
        + code + "</h1>\n<pre>";
    // The size is checked before each line is added, so the page ends slightly above 16384 bytes.
    // The same status gives the same page every time.
    for (int line = 0; page.size() < 16 * 1024; ++line)
        page += "    at alerts.server.Handler.handle(Handler.java:" + std::to_string(100 + line) + ")\n";
    return page + "</pre></body></html>\n";
}

} // namespace veltrona::test
