// Helpers of the in-process frame streamer tests beyond the test support
// library: an Engine with a settable clock, and a broker URL on which nothing
// listens.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <broker_client.h>
#include <net.h>
#include <sdk_capture.h>

#include "engine.h"

namespace framecast_test {

using veltrona::test::DiagnosticCollector;
using veltrona::test::DiagnosticEvent;
using veltrona::test::PrintCapture;

// An Engine whose clock the test sets (ticks of 100 ns).
class TestEngine: public veltrona::vms_server_plugins::streaming_plugin::Engine
{
public:
    std::atomic<int64_t> now{1'700'000'000LL * 10'000'000};

protected:
    int64_t currentTime() const override { return now.load(); }
};

constexpr int64_t kSecond = 10'000'000;

// The broker's URL at a port of 127.0.0.1 that was free a moment ago:
// connecting to it is refused.
inline std::string closedPortUrl()
{
    return veltrona::test::BrokerClient::url(veltrona::test::freeLoopbackPort());
}

} // namespace framecast_test
