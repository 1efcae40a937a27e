// Host name lookups for an io_context that never hold up whoever gives them
// up.
//
// Boost.Asio's resolver runs the system's lookup on a thread of its own that
// the io_context joins when it is destroyed: a broker or alert-server host
// whose DNS answers slowly would keep a settings update (which stops and
// destroys the old client) waiting for the resolver's time-out. Here the
// lookup runs as a glibc asynchronous request (getaddrinfo_a), which this
// class polls on a timer of the io_context. Giving a lookup up (cancel, or
// destroying the resolver) returns at once: a request that the system is
// still working on is kept aside and freed once it has ended, and no code of
// the caller runs when it does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace veltrona::utils {

class HostResolver
{
public:
    using Results = boost::asio::ip::tcp::resolver::results_type;
    using Handler = std::function<void(const boost::system::error_code&, const Results&)>;

    explicit HostResolver(boost::asio::io_context& io);
    // Gives up a lookup in flight; its handler is not called.
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // Starts a lookup of host and service for TCP, with the given resolver
    // flags (AI_* values, as boost::asio::ip::resolver_base::flags). The
    // handler runs on the io_context, once, with the results or with the
    // error that Boost.Asio's resolver would give. A lookup still in flight
    // is given up first.
    void async_resolve(const std::string& host, const std::string& service,
        boost::asio::ip::resolver_base::flags flags, Handler handler);

    // Gives up the lookup in flight: its handler runs (posted) with
    // boost::asio::error::operation_aborted. Nothing when none is in flight.
    void cancel();

    // One request to the system (opaque).
    struct Request;

private:

    void poll();
    void abandon();

    boost::asio::io_context& m_io;
    boost::asio::steady_timer m_timer;
    std::unique_ptr<Request> m_request;
    Handler m_handler;
    std::chrono::milliseconds m_step{0};
    // Completions queued on the io_context check it before touching this
    // object.
    std::shared_ptr<bool> m_alive;
};

} // namespace veltrona::utils
