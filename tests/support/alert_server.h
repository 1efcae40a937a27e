// An alert server for the tests: serves a list and alert documents on
// 127.0.0.1 and records every request it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib { class Server; }

namespace httplib {
class Server;
}

namespace veltrona::test {

// Binds the server to a free port of 127.0.0.1 and serves on `thread`;
// returns the port. Throws std::runtime_error when it cannot listen or does
// not serve within 30 s.
int serveOnLoopback(httplib::Server& server, std::thread& thread);

struct RecordedRequest
{
    std::string method;
    std::string target; //< Path and query as sent.
    // Name and value of every header as received, in the order of the
    // server's map.
    std::vector<std::pair<std::string, std::string>> headers;
    bool hasBody = false;
};

class AlertServer
{
public:
    // Whether and how every answer carries a body.
    enum class Bodies
    {
        none,    //< Only the list and the alerts have one (the default).
        length,  //< Every answer has one, with Content-Length.
        chunked, //< Every answer has one, in chunks.
    };

    AlertServer();
    ~AlertServer();

    int port() const { return m_port; }
    std::string baseUrl() const;

    // The answer to "GET /list?...": status and body as given.
    void setList(std::string body, int status = 200);
    // Builds the list body from the alerts that are served, in path order.
    void listServedAlerts();
    // Serves document at the path (and lists it, when listServedAlerts() is
    // on); its video is "/videos" + path. A successful DELETE of the path
    // takes the alert off, one of the video path the video.
    void serveAlert(const std::string& path, const std::string& document);
    // Answers DELETE of the target with this status instead of 200.
    void setDeleteStatus(const std::string& target, int status);
    // Answers GET of the target with this status instead of its alert; 200
    // serves the alert again.
    void setGetStatus(const std::string& target, int status);
    // From now on every answer carries a body, as most HTTP servers send
    // one: a successful DELETE {"deleted": true}, an error status an HTML
    // page (errorPage()).
    void answerWithBodies(Bodies bodies);
    // From now on a DELETE of an alert or video that is not served (or no
    // longer) is answered with 404, as a real alert server does; otherwise
    // with 200.
    void deleteOnlyServed();
    // Runs before every answer (on the server's thread), e.g. to hold one.
    void setBeforeAnswer(std::function<void(const RecordedRequest&)> hook);
    // Runs once the answer is made, before it is sent (on the server's
    // thread): a DELETE has taken effect by then.
    void setBeforeSending(std::function<void(const RecordedRequest&)> hook);

    std::vector<RecordedRequest> requests() const;
    std::vector<std::string> requestLines() const; //< "METHOD target".
    bool waitFor(
        const std::function<bool(const std::vector<RecordedRequest>&)>& predicate,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    size_t countRequests(const std::string& method, const std::string& target) const;
    void clearRequests();
    // The requests recorded so far, which are forgotten in the same step (a
    // request arriving meanwhile is in this answer or the next one).
    std::vector<RecordedRequest> takeRequests();

private:
    std::string listBody() const;

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedRequest> m_requests;
    std::string m_list = "[]";
    int m_listStatus = 200;
    bool m_listServed = false;
    std::map<std::string, std::string> m_alerts;
    std::set<std::string> m_videos;
    std::map<std::string, int> m_deleteStatus;
    std::map<std::string, int> m_getStatus;
    Bodies m_bodies = Bodies::none;
    bool m_deleteOnlyServed = false;
    std::function<void(const RecordedRequest&)> m_beforeAnswer;
    std::function<void(const RecordedRequest&)> m_beforeSending;
};

// A server that answers each connection on 127.0.0.1 with raw bytes after
// reading the request, for answers that no HTTP server library would send.
// One connection at a time. After its answer the server ends its side of the
// connection and waits (at most 5 s) for the client to close its own.
class RawServer
{
public:
    // Gives the answer to a request from its head (request line and
    // headers); runs on the server's thread.
    using Responder = std::function<std::string(const std::string& requestHead)>;

    // The same answer to every request.
    explicit RawServer(std::string answer);
    // With holdOpen, each connection stays open that long after its answer
    // went out (or until the client closes it): an answer whose last bytes
    // never come.
    explicit RawServer(Responder responder, std::chrono::milliseconds holdOpen = {});
    ~RawServer();

    int port() const { return m_port; }
    std::string baseUrl() const;
    size_t connections() const;
    // Answers that the client did not read to their end: it closed the
    // connection while bytes of the answer were still unread (the system
    // then resets the connection instead of closing it), or kept it open.
    // Waits until the connection of every request received so far has
    // ended; one still open after 10 s counts as unread.
    size_t unreadAnswers() const;
    // The request lines received, such as "GET /list?Order=1&MaxAlert=10".
    std::vector<std::string> requestLines() const;
    bool waitFor(
        const std::function<bool(const std::vector<std::string>& requestLines)>& predicate,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    int m_listener = -1;
    int m_port = 0;
    Responder m_responder;
    std::chrono::milliseconds m_holdOpen;
    std::vector<std::string> m_requestLines;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    size_t m_connections = 0;
    size_t m_unreadAnswers = 0;
    bool m_stopping = false;
};

// Raw answers for a RawServer: the head (status line and fields, each line
// with its CRLF), a Content-Length field, the blank line and the body.
std::string sized(const std::string& head, const std::string& body);
// The body in chunks of at most 64 KiB, then the last chunk: what follows a
// head with "Transfer-Encoding: chunked" and its blank line.
std::string chunked(const std::string& body);
// An HTML error page of some 16 KiB naming the status, as a web framework
// writes one with its stack trace: more than a first read of the answer
// takes in.
std::string errorPage(int status);

} // namespace veltrona::test
