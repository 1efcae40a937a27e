// Stands between the HTTP alert poller and the test alert server on
// 127.0.0.1 and, when told to, answers a request the way a broken server
// would: not at all, with a 500 (with or without its HTML page), with bytes
// that are no HTTP, or with an answer cut off in the middle.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace veltrona::faults {

class HttpFaultProxy
{
public:
    enum class Fault
    {
        none,       //< Passes the request on and the answer back.
        silence,    //< Reads the request and never answers.
        status500,  //< "500 Internal Server Error", no body.
        status500Page, //< The same with an HTML page, as most servers send.
        garbage,    //< Bytes that are no HTTP answer, then the end.
        truncated,  //< A 200 whose body stops half-way, then the end.
        hangUp,     //< Closes the connection without a byte.
    };

    explicit HttpFaultProxy(int upstreamPort);
    ~HttpFaultProxy();
    HttpFaultProxy(const HttpFaultProxy&) = delete;
    HttpFaultProxy& operator=(const HttpFaultProxy&) = delete;

    int port() const { return m_port; }
    std::string baseUrl() const;

    // The fault for the requests of that method ("GET", "DELETE"; empty:
    // every request). Fault::none passes everything on.
    void setFault(Fault fault, const std::string& method = {});
    // Requests answered with a fault so far.
    size_t faultyAnswers() const;

private:
    void serve();
    void handle(int client);
    void forward(int client, const std::string& request);
    bool stopping() const;

    const int m_upstreamPort;
    int m_listener = -1;
    int m_port = 0;
    mutable std::mutex m_mutex;
    Fault m_fault = Fault::none;
    std::string m_method;
    size_t m_faultyAnswers = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace veltrona::faults
