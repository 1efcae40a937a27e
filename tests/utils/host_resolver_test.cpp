// The host resolver gives what Boost.Asio's resolver gives, and giving a
// lookup up never waits for it.
#include <veltrona/host_resolver.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::resolver_base;
using boost::asio::ip::tcp;
using veltrona::utils::HostResolver;

struct Outcome
{
    boost::system::error_code error;
    std::vector<tcp::endpoint> endpoints;
};

std::vector<tcp::endpoint> endpointsOf(const HostResolver::Results& results)
{
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry: results)
        endpoints.push_back(entry.endpoint());
    return endpoints;
}

// Runs one lookup of ours to its end (bounded).
std::optional<Outcome> resolveWithOurs(
    const std::string& host, const std::string& service, resolver_base::flags flags)
{
    boost::asio::io_context io;
    HostResolver resolver(io);
    std::optional<Outcome> outcome;
    resolver.async_resolve(host, service, flags,
        [&](const boost::system::error_code& error, const HostResolver::Results& results)
        {
            outcome = Outcome{error, endpointsOf(results)};
        });
    io.run_for(20s);
    return outcome;
}

Outcome resolveWithAsio(const std::string& host, const std::string& service, resolver_base::flags flags)
{
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    Outcome outcome;
    const auto results = resolver.resolve(host, service, flags, outcome.error);
    outcome.endpoints = endpointsOf(results);
    return outcome;
}

TEST(HostResolver, GivesWhatTheAsioResolverGives)
{
    struct Case
    {
        std::string host;
        std::string service;
        resolver_base::flags flags;
    };
    const std::vector<Case> cases{
        {"localhost", "5672", resolver_base::flags()},
        {"127.0.0.1", "8123", resolver_base::numeric_service},
        {"::1", "80", resolver_base::numeric_service},
        {"localhost", "http", resolver_base::flags()},
        {"localhost", "no-such-service", resolver_base::flags()},
        {"localhost", "http", resolver_base::numeric_service},
        {"127.0.0.1", "99999999", resolver_base::numeric_service},
        {"", "5672", resolver_base::flags()},
        {"no host", "5672", resolver_base::numeric_host},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE("'" + c.host + "' '" + c.service + "'");
        const auto ours = resolveWithOurs(c.host, c.service, c.flags);
        ASSERT_TRUE(ours.has_value());
        const Outcome theirs = resolveWithAsio(c.host, c.service, c.flags);
        EXPECT_EQ(ours->error, theirs.error) << ours->error.message() << " / " << theirs.error.message();
        EXPECT_EQ(ours->endpoints, theirs.endpoints);
    }
}

TEST(HostResolver, GivingUpNeverWaitsAndTheResolverStaysUsable)
{
    boost::asio::io_context io;
    HostResolver resolver(io);
    std::vector<boost::system::error_code> seen;
    const auto record = [&](const boost::system::error_code& error, const HostResolver::Results&)
    {
        seen.push_back(error);
    };

    // Cancelled: the handler runs once, with the abort.
    resolver.async_resolve("localhost", "5672", resolver_base::flags(), record);
    resolver.cancel();
    resolver.cancel();
    io.run_for(5s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], boost::asio::error::operation_aborted);

    // A new lookup replaces one in flight; only the new one's handler runs.
    io.restart();
    resolver.async_resolve("localhost", "1", resolver_base::flags(), record);
    resolver.async_resolve("localhost", "2", resolver_base::flags(), record);
    io.run_for(20s);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1]) << seen[1].message();

    // Destroyed with lookups in flight, many times over: nothing is called,
    // nothing waits, and the lookups given up are freed as they end.
    for (int i = 0; i < 200; ++i)
    {
        boost::asio::io_context other;
        bool called = false;
        {
            HostResolver doomed(other);
            doomed.async_resolve("localhost", std::to_string(1000 + i), resolver_base::flags(),
                [&](const auto&, const auto&) { called = true; });
        }
        other.run_for(1ms);
        EXPECT_FALSE(called);
    }
}

} // namespace
