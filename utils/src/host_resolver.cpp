#include "veltrona/host_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace veltrona::utils {

#if defined(__SANITIZE_THREAD__)
#define VELTRONA_LOOKUP_ON_OWN_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELTRONA_LOOKUP_ON_OWN_THREAD 1
#endif
#endif

// One lookup with the texts and hints it points to; never moves while the
// system works on it.
//
// Normally a glibc asynchronous request. ThreadSanitizer cannot follow the
// threads glibc starts for those (its allocator fails in them), so a
// ThreadSanitizer build runs the lookup on a thread of its own instead,
// which giving up waits for, like Boost.Asio's resolver.
struct HostResolver::Request
{
    std::string host;
    std::string service;
    addrinfo hints{};
#if defined(VELTRONA_LOOKUP_ON_OWN_THREAD)
    addrinfo* result = nullptr;
    std::atomic<int> status{EAI_INPROGRESS};
    std::thread thread;
#else
    gaicb block{};
#endif

    // 0 when started, else a getaddrinfo result code.
    int start()
    {
        const char* name = host.empty() ? nullptr : host.c_str();
        const char* port = service.empty() ? nullptr : service.c_str();
#if defined(VELTRONA_LOOKUP_ON_OWN_THREAD)
        try
        {
            thread = std::thread([this, name, port] { status = getaddrinfo(name, port, &hints, &result); });
        }
        catch (const std::system_error&)
        {
            return EAI_AGAIN;
        }
        return 0;
#else
        block.ar_name = name;
        block.ar_service = port;
        block.ar_request = &hints;
        gaicb* list[] = {&block};
        sigevent notification{};
        notification.sigev_notify = SIGEV_NONE;
        return getaddrinfo_a(GAI_NOWAIT, list, 1, &notification);
#endif
    }

    // EAI_INPROGRESS while the system works on it.
    int progress() const
    {
#if defined(VELTRONA_LOOKUP_ON_OWN_THREAD)
        return status.load();
#else
        return gai_error(const_cast<gaicb*>(&block));
#endif
    }

    const addrinfo* results() const
    {
#if defined(VELTRONA_LOOKUP_ON_OWN_THREAD)
        return result;
#else
        return block.ar_result;
#endif
    }

    // Stops the lookup if the system has not begun it; false when it is
    // still working on it (then it must be kept until it has ended).
    bool giveUp()
    {
#if defined(VELTRONA_LOOKUP_ON_OWN_THREAD)
        if (thread.joinable())
            thread.join();
        return true;
#else
        return gai_cancel(&block) != EAI_NOTCANCELED;
#endif
    }

    ~Request()
    {
#if defined(VELTRONA_LOOKUP_ON_OWN_THREAD)
        if (thread.joinable())
            thread.join();
#endif
        if (results() != nullptr)
            freeaddrinfo(const_cast<addrinfo*>(results()));
    }
};

namespace {

constexpr std::chrono::milliseconds kFirstStep{1};
constexpr std::chrono::milliseconds kLongestStep{50};

// Requests given up while the system was still working on them. Freed by
// whichever lookup comes next once they have ended. At the end (the
// process's exit, or the unloading of the library holding this code) the
// ones still in the system's hands are left to it: it may still write into
// them.
struct Abandoned
{
    std::mutex mutex;
    std::vector<std::unique_ptr<HostResolver::Request>> requests;

    ~Abandoned()
    {
        for (auto& request: requests)
        {
            if (request->progress() == EAI_INPROGRESS)
                (void) request.release();
        }
    }
};

Abandoned& abandoned()
{
    static Abandoned instance;
    return instance;
}

// Frees the abandoned requests that have ended, and keeps `more` aside.
void sweepAbandoned(std::unique_ptr<HostResolver::Request> more)
{
    Abandoned& list = abandoned();
    const std::lock_guard<std::mutex> lock(list.mutex);
    auto& requests = list.requests;
    requests.erase(
        std::remove_if(requests.begin(), requests.end(),
            [](const auto& request) { return request->progress() != EAI_INPROGRESS; }),
        requests.end());
    if (more)
        requests.push_back(std::move(more));
}

// The error Boost.Asio's resolver gives for a getaddrinfo result code.
boost::system::error_code lookupError(int code)
{
    namespace error = boost::asio::error;
    switch (code)
    {
        case 0:
            return {};
        case EAI_AGAIN:
            return error::host_not_found_try_again;
        case EAI_BADFLAGS:
            return error::invalid_argument;
        case EAI_FAIL:
            return error::no_recovery;
        case EAI_FAMILY:
            return error::address_family_not_supported;
        case EAI_MEMORY:
            return error::no_memory;
        case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
        case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
        case EAI_NODATA:
#endif
            return error::host_not_found;
        case EAI_SERVICE:
            return error::service_not_found;
        case EAI_SOCKTYPE:
            return error::socket_type_not_supported;
        case EAI_CANCELED:
            return error::operation_aborted;
        default:
            // EAI_SYSTEM: the failing call's errno stayed on the system's
            // thread.
            return make_error_code(boost::system::errc::io_error);
    }
}

} // namespace

HostResolver::HostResolver(boost::asio::io_context& io):
    m_io(io),
    m_timer(io),
    m_alive(std::make_shared<bool>(true))
{
}

HostResolver::~HostResolver()
{
    m_alive.reset();
    abandon();
}

void HostResolver::async_resolve(const std::string& host, const std::string& service,
    boost::asio::ip::resolver_base::flags flags, Handler handler)
{
    abandon();

    auto request = std::make_unique<Request>();
    request->host = host;
    request->service = service;
    // What Boost.Asio's resolver asks for a TCP query.
    request->hints.ai_flags = static_cast<int>(flags);
    request->hints.ai_family = AF_UNSPEC;
    request->hints.ai_socktype = SOCK_STREAM;
    request->hints.ai_protocol = IPPROTO_TCP;
    const int started = request->start();
    if (started != 0)
    {
        // Not even queued: the handler hears of it like of a failed lookup.
        boost::asio::post(m_io,
            [alive = std::weak_ptr<bool>(m_alive), handler = std::move(handler), started]()
            {
                if (!alive.expired())
                    handler(lookupError(started), Results());
            });
        return;
    }
    m_request = std::move(request);
    m_handler = std::move(handler);
    m_step = kFirstStep;
    m_timer.expires_after(m_step);
    m_timer.async_wait(
        [this, alive = std::weak_ptr<bool>(m_alive)](const boost::system::error_code& error)
        {
            if (!alive.expired() && error != boost::asio::error::operation_aborted)
                poll();
        });
}

void HostResolver::poll()
{
    if (!m_request)
        return;
    const int status = m_request->progress();
    if (status == EAI_INPROGRESS)
    {
        m_step = std::min(m_step * 2, kLongestStep);
        m_timer.expires_after(m_step);
        m_timer.async_wait(
            [this, alive = std::weak_ptr<bool>(m_alive)](const boost::system::error_code& error)
            {
                if (!alive.expired() && error != boost::asio::error::operation_aborted)
                    poll();
            });
        return;
    }

    const std::unique_ptr<Request> request = std::move(m_request);
    Results results;
    if (status == 0)
        results = Results::create(const_cast<addrinfo*>(request->results()), request->host, request->service);
    // The handler may start the next lookup or destroy this resolver.
    const Handler handler = std::move(m_handler);
    m_handler = nullptr;
    handler(lookupError(status), results);
}

void HostResolver::cancel()
{
    if (!m_request)
        return;
    abandon();
    boost::asio::post(m_io,
        [alive = std::weak_ptr<bool>(m_alive), handler = std::move(m_handler)]()
        {
            if (!alive.expired())
                handler(boost::asio::error::operation_aborted, Results());
        });
    m_handler = nullptr;
}

void HostResolver::abandon()
{
    m_timer.cancel();
    std::unique_ptr<Request> request = std::move(m_request);
    if (request && !request->giveUp())
    {
        // The system is still working on it: keep it until it has ended.
        sweepAbandoned(std::move(request));
        return;
    }
    sweepAbandoned(nullptr);
}

} // namespace veltrona::utils
