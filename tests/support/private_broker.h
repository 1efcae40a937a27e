// A RabbitMQ node of a test's own, for tests that kill, restart or otherwise
// upset their broker: its own node name, its own AMQP and distribution ports
// on 127.0.0.1, its own Erlang cookie, data and log directories under a
// temporary directory. The shared test broker is never touched.
//
// The node runs as a child of the test process and dies with it (it gets
// SIGKILL when the thread that started it ends), so a crashed test leaves no
// node behind. Starting takes some 10 s: share one node per test program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <broker_client.h>

namespace veltrona::test {

class PrivateBroker {
public:
    // Credentials and virtual host that the node creates at its first start.
    static std::string vhost();     // "veltro"
    static std::string user();      // "veltrona"
    static std::string password();  // "relay"

    // Picks the node name, the ports and the directory; starts nothing.
    explicit PrivateBroker(const std::string& tag = "test");
    ~PrivateBroker();  // stop()
    PrivateBroker(const PrivateBroker&) = delete;
    PrivateBroker& operator=(const PrivateBroker&) = delete;

    // Starts the node and returns once a client can log in to the virtual
    // host. Throws std::runtime_error (with the end of the node's log) when
    // that does not happen within the timeout. Call it from the thread that
    // will also stop the node (the main thread of a test program).
    void start(std::chrono::seconds timeout = std::chrono::seconds(120));
    // Abrupt end: SIGKILL to the node; returns once its AMQP port refuses
    // connections. Durable exchanges and queues survive, messages do not.
    // Throws std::runtime_error when the node has not ended 30 s after the
    // signal, or its port still accepts 10 s after that.
    void kill();
    // kill() when running, then start() on the same ports and data.
    void restart(std::chrono::seconds timeout = std::chrono::seconds(120));
    // Ends the node (as kill() does, throwing as it does) and removes its
    // directory; a later start() begins with a fresh one.
    void stop();
    bool running() const { return m_pid > 0; }

    std::string nodeName() const { return m_node; }
    std::string host() const { return "127.0.0.1"; }
    int port() const { return m_port; }
    std::string url() const;  // amqp://veltrona:relay@127.0.0.1:<port>/veltro

    // A blocking client logged in to the node's virtual host.
    std::unique_ptr<BrokerClient> client() const;
    // Runs rabbitmqctl against the node (some 3 s each); returns its exit
    // status, -1 when it did not end within the timeout (it is killed then;
    // throws std::runtime_error when even that does not end it). Its output
    // goes to *output when given.
    int ctl(const std::vector<std::string>& arguments, std::string* output = nullptr,
            std::chrono::seconds timeout = std::chrono::seconds(60)) const;

    // Exchanges and queues that survive kill() and restart(). Declaring what
    // exists with the same properties does nothing.
    void declareDurableExchange(const std::string& name, const std::string& type = "direct") const;
    void declareDurableQueue(const std::string& name) const;

    // The last lines of the node's own log, for failure messages.
    std::string logTail(size_t lines = 40) const;
    // The node's own log (its connections accepted and closed, and why) as
    // written so far.
    std::string log() const;

private:
    void makeDirectory();
    void writeConfiguration() const;
    std::vector<std::string> environment() const;
    bool portAccepts() const;

    std::string m_node;
    std::string m_directory;
    int m_port = 0;
    int m_distributionPort = 0;
    pid_t m_pid = -1;
};

// One private node for a whole test program: started before the first test
// (a node that does not start fails the program), stopped after the last,
// with the end of its log shown when a test failed (its directory goes with
// it). Register it with ::testing::AddGlobalTestEnvironment.
class PrivateBrokerEnvironment : public ::testing::Environment {
public:
    explicit PrivateBrokerEnvironment(PrivateBroker& node, size_t logLines = 80)
        : m_node(node), m_logLines(logLines) {}
    void SetUp() override;
    void TearDown() override;

private:
    PrivateBroker& m_node;
    size_t m_logLines;
};

}  // namespace veltrona::test
