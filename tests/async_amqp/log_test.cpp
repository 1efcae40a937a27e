// The log convention: the callback wrapper and the chain logger.
#include "async_amqp/log.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

using async_amqp::log_t;
using async_amqp::severity_level_t;

struct Line {
    severity_level_t severity;
    std::string text;
    // Compares severity as well as text, so matching two vectors of lines checks order, wording
    // and level at once.
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l)
{
    return os << static_cast<int>(l.severity) << " \"" << l.text << "\"";
}

// The callback keeps a reference to the vector, so the vector must outlive the returned log_t and
// its copies.
log_t recordingLog(std::vector<Line>& lines)
{
    return log_t([&lines](severity_level_t s, const std::string& t) { lines.push_back({s, t}); });
}

// Logs `fail` the way an event handler does: its guard text, then the chain.
std::vector<Line> handlerLines(const std::function<void()>& fail)
{
    std::vector<Line> lines;
    const log_t log = recordingLog(lines);
    try {
        fail();
    } catch (...) {
        // Stays inside the catch block, because the chain is read from the exception being handled
        // at that moment.
        log.log_failure("async_amqp::test::handler");
    }
    return lines;
}

// The thrown objects are shared with the expected texts, which are built from their what() and
// message(), so no system-dependent wording is written into the cases.
const std::system_error refused(std::make_error_code(std::errc::connection_refused), "connect");
const boost::system::system_error aborted(boost::asio::error::operation_aborted);

struct ChainCase {
    const char* name;
    std::function<void()> fail;
    // Outermost exception first, with one more leading blank for each level of nesting: one blank
    // for the outer line, two for its cause, three for the next.
    std::vector<std::string> expected;  // after the guard line
};

class LogChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(LogChain, LogsGuardThenOneLinePerLevel)
{
    const ChainCase& c = GetParam();
    // The guard text comes first and without blanks, and every line of the chain is expected at
    // the same error severity.
    std::vector<Line> expected{{severity_level_t::error, "async_amqp::test::handler"}};
    for (const auto& text : c.expected)
        expected.push_back({severity_level_t::error, text});
    EXPECT_EQ(handlerLines(c.fail), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogChain,
    ::testing::Values(
        ChainCase{"standard", [] { throw std::runtime_error("Connection is closed"); },
                  {" exception: Connection is closed"}},
        ChainCase{"std_system_error", [] { throw refused; },
                  {std::string(" system_error: ") + refused.what() + ", message: " + refused.code().message()}},
        ChainCase{"boost_system_error", [] { throw aborted; },
                  {std::string(" system_error: ") + aborted.what() + ", message: " + aborted.code().message()}},
        ChainCase{"unknown", [] { throw 42; }, {" unknown exception"}},
        ChainCase{"three_levels",
                  [] {
                      try {
                          try {
                              throw refused;
                          } catch (...) {
                              // std::throw_with_nested stores the exception currently being
                              // handled inside the new one, so it has to be called from the catch
                              // block. Here "refused" ends up under "inner", which in turn ends up
                              // under "outer".
                              std::throw_with_nested(std::runtime_error("inner"));
                          }
                      } catch (...) {
                          std::throw_with_nested(std::runtime_error("outer"));
                      }
                  },
                  {" exception: outer", "  exception: inner",
                   std::string("   system_error: ") + refused.what() + ", message: " + refused.code().message()}},
        ChainCase{"nested_unknown_ends_chain",
                  [] {
                      try {
                          // An int can carry no nested exception, so the chain has to stop here:
                          // the wrapper's line, then one line for the unknown type.
                          throw 7;
                      } catch (...) {
                          std::throw_with_nested(std::logic_error("wrapper"));
                      }
                  },
                  {" exception: wrapper", "  unknown exception"}},
        ChainCase{"system_error_carries_nesting",
                  [] {
                      try {
                          throw std::runtime_error("cause");
                      } catch (...) {
                          // The thrown object is both a system error and a holder of the nested
                          // cause. Reporting it in the system_error form must not keep the walk
                          // from going on to "cause" at two blanks.
                          std::throw_with_nested(aborted);
                      }
                  },
                  {std::string(" system_error: ") + aborted.what() + ", message: " + aborted.code().message(),
                   "  exception: cause"}}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST(Log, DepthSetsTheBlanksOfTheFirstLine)
{
    std::vector<Line> lines;
    const log_t log = recordingLog(lines);
    try {
        throw std::runtime_error("x");
    } catch (...) {
        // A depth of 4 puts four blanks before "exception: x", where the chains logged by
        // log_failure begin with one.
        log.log_exception(4);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "    exception: x");
}

TEST(Log, ThrowingCallbackIsContained)
{
    int calls = 0;
    const log_t log([&calls](severity_level_t, const std::string&) {
        // Counted before the throw, so a delivery that fails is still seen as an attempt.
        ++calls;
        throw std::runtime_error("callback failed");
    });
    // No try block surrounds this call: an exception escaping from the callback would fail the
    // test here.
    log.log(severity_level_t::info, "a line");
    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (...) {
        // Every level is still attempted although each line's delivery fails.
        log.log_failure("guard");
    }
    // One call for the info line, then three from log_failure: the guard, "outer" and "inner".
    EXPECT_EQ(calls, 1 + 3);
}

TEST(Log, OutsideACatchNothingIsLogged)
{
    std::vector<Line> lines;
    const log_t log = recordingLog(lines);
    // No exception is being handled here, so there is no chain to walk, and not even an "unknown
    // exception" line may appear.
    log.log_exception(1);
    EXPECT_TRUE(lines.empty());
}

}  // namespace
