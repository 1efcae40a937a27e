#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rabbitmq_client.h"

namespace veltrona::vms_server_plugins::relaybus_plugin {
namespace {

const std::string kPrefix = "async_amqp::channels_t::on_connection_error_:";

// A line of exactly `size` bytes: the prefix, a blank, then filler.
std::string lineOfSize(size_t size)
{
    std::string line = kPrefix + " ";
    line.append(size - line.size(), 'x');
    return line;
}

struct ReportCase
{
    const char* name;
    std::string line;
    std::optional<std::string> report;
};

class ConnectionErrorReport: public ::testing::TestWithParam<ReportCase> {};

TEST_P(ConnectionErrorReport, SelectsConnectionErrorsByPrefixAndLength)
{
    EXPECT_EQ(connectionErrorReport(GetParam().line), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Lines, ConnectionErrorReport, ::testing::Values(
    ReportCase{"PrefixBlankMessage",
        kPrefix + " async_amqp::connection_t::on_connect_: Connection refused",
        " async_amqp::connection_t::on_connect_: Connection refused"},
    ReportCase{"Shorter511", lineOfSize(511), lineOfSize(511).substr(kPrefix.size())},
    ReportCase{"Exactly512", lineOfSize(512), std::nullopt},
    ReportCase{"PrefixInTheMiddle",
        "async_amqp::detail::in_channel_t_::on_received_: ex:q, {\"a\":\"" + kPrefix + "\"}",
        std::string("async_amqp::detail::in_channel_t_::on_received_: ex:q, {\"a\":\"\"}")},
    ReportCase{"EveryOccurrence", kPrefix + " a " + kPrefix + " b", std::string(" a  b")},
    // Removing the inner occurrence forms a new one: it stays.
    ReportCase{"NoSecondPass",
        "async_amqp::channels_t::on_con" + kPrefix + "nection_error_:",
        std::string("async_amqp::channels_t::on_connection_error_:")},
    ReportCase{"GuardLineWithoutColon", "async_amqp::channels_t::on_connection_error_", std::nullopt},
    ReportCase{"OtherErrorLine", "async_amqp::connection_t::on_connect_: Connection refused", std::nullopt},
    ReportCase{"ConnectionClosed", "async_amqp::channels_t::on_connection_closed_: Connection closed",
        std::nullopt},
    ReportCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaskPassword, HidesThePasswordOnly)
{
    const struct
    {
        std::string url;
        std::string masked;
    } cases[] = {
        {"amqp://veltrona:relay@localhost/veltro", "amqp://veltrona:****@localhost/veltro"},
        {"amqp://veltrona:relay@127.0.0.1:5672/veltro", "amqp://veltrona:****@127.0.0.1:5672/veltro"},
        {"amqp://user:p@ss/w:rd@host/v", "amqp://user:****@host/v"},
        {"amqp://user@host/v", "amqp://user@host/v"},
        {"amqp://host:5672/v", "amqp://host:5672/v"},
        {"user:secret@host", "user:****@host"},
        {"", ""},
    };
    for (const auto& c: cases)
        EXPECT_EQ(maskPassword(c.url), c.masked) << c.url;

    const std::string longUrl = "amqp://u:secret@" + std::string(1000, 'h') + "/v";
    const std::string masked = maskPassword(longUrl);
    EXPECT_LT(masked.size(), 300U);
    EXPECT_EQ(masked.find("secret"), std::string::npos);
}

} // namespace
} // namespace veltrona::vms_server_plugins::relaybus_plugin
