// framecast_plugin loaded by the plugin host, publishing to a RabbitMQ node
// that this test starts for itself, while that node's memory alarm blocks its
// publishers: the broker stops reading from the plugin's connection and
// confirms nothing, and eight cameras go on sending 50 KB packets.
//
// The node is private (own name, ports, data and log directories, all on
// 127.0.0.1) so that its alarm touches nobody else; it is stopped in TearDown,
// whatever the test did.
#include <veltrona/host/plugin_host.h>

#include <broker_client.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;
using veltrona::host::LineCollector;
using veltrona::host::packetPattern;
using veltrona::host::PluginHost;
using veltrona::test::BrokerClient;
using veltrona::test::ReceivedMessage;

namespace {

// What the publisher may hold unconfirmed (the plugin's bound).
constexpr size_t kMaxPendingBytes = 16u * 1024u * 1024u;
constexpr size_t kMaxPendingMessages = 1024;
// The frame store's capacity.
constexpr size_t kStoreCapacity = 10;

constexpr int kCameras = 8;
constexpr size_t kPacketSize = 50'000;
// Packets per camera while the alarm holds: about 7 s of video at 30 fps.
constexpr int kAlarmRounds = 200;
constexpr auto kPacketInterval = 33ms;

std::string frameMessage(const std::string& deviceId, int64_t counter, const std::string& payload)
{
    char digits[24];
    std::snprintf(digits, sizeof digits, "%010lld", (long long) counter);
    return deviceId + "#" + digits + "#" + payload;
}

// Resident set size of this process in bytes (0 when unknown).
size_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            return (size_t) std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

uint16_t freePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

struct CommandResult
{
    int status = -1;
    std::string output;
};

CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = ::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quoted(const std::string& text)
{
    std::string result = "'";
    for (char c: text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// A RabbitMQ node of this process's own. The Debian wrapper runs it as the
// rabbitmq user through su, which keeps the RABBITMQ_* variables; its files
// live in a temporary directory owned by that user.
class PrivateNode
{
public:
    static constexpr const char* kServer = "/usr/sbin/rabbitmq-server";
    static constexpr const char* kCtl = "/usr/sbin/rabbitmqctl";

    std::string name = "veltrona-alarm-" + std::to_string(::getpid()) + "@localhost";
    uint16_t port = 0;
    std::string vhost = "veltro";
    std::string user = "veltrona";
    std::string password = "relay";

    ~PrivateNode() { stop(); }

    std::string url() const
    {
        return "amqp://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port) + "/" + vhost;
    }

    // Why the node cannot be started here; empty when it can be tried.
    static std::string unavailable()
    {
        if (::access(kServer, X_OK) != 0 || ::access(kCtl, X_OK) != 0)
            return "rabbitmq-server is not installed";
        if (::geteuid() != 0)
            return "starting a node as the rabbitmq user needs root";
        if (!::getpwnam("rabbitmq"))
            return "there is no rabbitmq user";
        return {};
    }

    // Starts the node and waits until the test user can log in. Returns an
    // explanation on failure.
    std::string start()
    {
        const passwd* account = ::getpwnam("rabbitmq");
        char pattern[] = "/tmp/veltrona-alarm-XXXXXX";
        if (!::mkdtemp(pattern))
            return "cannot create a temporary directory";
        dir = pattern;
        ::chmod(dir.c_str(), 0755);
        port = freePort();
        const uint16_t distPort = freePort();

        std::filesystem::create_directories(dir / "mnesia");
        std::filesystem::create_directories(dir / "log");
        // The virtual host, user and permissions come from the defaults that
        // a node applies at its first boot.
        writeFile("rabbitmq.conf",
            "listeners.tcp.1 = 127.0.0.1:" + std::to_string(port) + "\n"
            "loopback_users = none\n"
            "default_vhost = " + vhost + "\n"
            "default_user = " + user + "\n"
            "default_pass = " + password + "\n"
            "default_permissions.configure = .*\n"
            "default_permissions.read = .*\n"
            "default_permissions.write = .*\n");
        writeFile("enabled_plugins", "[].\n");
        // Replaces the system's rabbitmq-env.conf, which names the shared node.
        writeFile("rabbitmq-env.conf", "");
        for (const auto& entry: std::filesystem::recursive_directory_iterator(dir))
            (void) ::chown(entry.path().c_str(), account->pw_uid, account->pw_gid);
        (void) ::chown(dir.c_str(), account->pw_uid, account->pw_gid);

        const std::vector<std::string> variables = {
            "RABBITMQ_NODENAME=" + name,
            "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
            "RABBITMQ_NODE_PORT=" + std::to_string(port),
            "RABBITMQ_DIST_PORT=" + std::to_string(distPort),
            "RABBITMQ_CONF_ENV_FILE=" + (dir / "rabbitmq-env.conf").string(),
            "RABBITMQ_CONFIG_FILE=" + (dir / "rabbitmq.conf").string(),
            "RABBITMQ_ADVANCED_CONFIG_FILE=" + (dir / "advanced.config").string(),
            "RABBITMQ_ENABLED_PLUGINS_FILE=" + (dir / "enabled_plugins").string(),
            "RABBITMQ_MNESIA_BASE=" + (dir / "mnesia").string(),
            "RABBITMQ_LOG_BASE=" + (dir / "log").string(),
            "RABBITMQ_PID_FILE=" + (dir / "node.pid").string(),
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
            "ERL_EPMD_ADDRESS=127.0.0.1",
        };

        std::vector<std::string> envStrings;
        for (char** e = environ; e && *e; ++e)
        {
            if (std::string(*e).rfind("RABBITMQ_", 0) != 0)
                envStrings.push_back(*e);
        }
        envStrings.insert(envStrings.end(), variables.begin(), variables.end());
        std::vector<char*> envp;
        for (std::string& e: envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = (dir / "server.out").string();
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        char* argv[] = {const_cast<char*>("rabbitmq-server"), nullptr};
        pid_t child = 0;
        const int spawned = ::posix_spawn(&child, kServer, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return "cannot run " + std::string(kServer);
        serverPid = child;

        // The listener opens at the end of the boot, after the defaults.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (int attempt = 0; attempt < 1200 && std::chrono::steady_clock::now() < deadline; ++attempt)
        {
            if (exited())
                return "the node ended during start-up:\n" + serverOutput();
            try
            {
                BrokerClient probe("127.0.0.1", port, vhost, user, password);
                return {};
            }
            catch (const std::exception&)
            {
            }
            std::this_thread::sleep_for(100ms);
        }
        return "the node did not accept a login within 120 s:\n" + serverOutput();
    }

    // rabbitmqctl on this node.
    CommandResult ctl(const std::string& arguments) const
    {
        return runCommand("env " + quoted("RABBITMQ_CONF_ENV_FILE=" + (dir / "rabbitmq-env.conf").string())
            + " ERL_EPMD_ADDRESS=127.0.0.1 " + kCtl + " -n " + quoted(name) + " -q " + arguments);
    }

    bool memoryAlarmRaised() const
    {
        const CommandResult alarms = ctl("eval 'rabbit_alarm:get_alarms().'");
        return alarms.status == 0 && alarms.output.find("memory") != std::string::npos;
    }

    void stop()
    {
        if (serverPid > 0)
        {
            (void) ctl("shutdown");
            if (!waitExited(30s))
            {
                // The node did not go by itself: end it (the server process
                // from its pid file, then the wrapper we started).
                std::ifstream pidFile(dir / "node.pid");
                pid_t nodePid = 0;
                if (pidFile >> nodePid && nodePid > 0)
                    ::kill(nodePid, SIGKILL);
                ::kill(serverPid, SIGKILL);
                (void) waitExited(10s);
            }
            serverPid = -1;
        }
        if (!dir.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
            dir.clear();
        }
    }

    std::string serverOutput() const
    {
        std::ifstream in(dir / "server.out");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void writeFile(const std::string& file, const std::string& text) const
    {
        std::ofstream(dir / file) << text;
    }

    bool exited()
    {
        if (serverPid <= 0)
            return true;
        int status = 0;
        const pid_t done = ::waitpid(serverPid, &status, WNOHANG);
        if (done == serverPid || done < 0)
        {
            serverPid = -1;
            return true;
        }
        return false;
    }

    bool waitExited(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (int i = 0; i < 100'000; ++i)
        {
            if (exited())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return exited();
    }

    std::filesystem::path dir;
    pid_t serverPid = -1;
};

class FramecastAlarmTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string why = PrivateNode::unavailable(); !why.empty())
            GTEST_SKIP() << "no private RabbitMQ node: " << why;
        const std::string failure = node.start();
        ASSERT_EQ(failure, "") << "the private RabbitMQ node did not start";
        client.emplace("127.0.0.1", node.port, node.vhost, node.user, node.password);
        client->declareExchange(exchange);
        client->declareQueue(queue);
        client->bind(queue, exchange, route);
        host.load(FRAMECAST_PLUGIN_PATH);
    }

    void TearDown() override
    {
        // The plugin goes first (it may still talk to the node), then the
        // node with its alarm and everything it stored.
        host.unload();
        client.reset();
        node.stop();
    }

    // rabbitmqctl on the node; fails the test when it does not succeed.
    void ctl(const std::string& arguments)
    {
        const CommandResult result = node.ctl(arguments);
        ASSERT_EQ(result.status, 0) << "rabbitmqctl " << arguments << ": " << result.output;
    }

    std::map<std::string, std::string> settings() const
    {
        return {
            {"veltrona.framecast.pluginEnabled", "true"},
            {"veltrona.framecast.rabbitmqUrl", node.url()},
            {"veltrona.framecast.rabbitmqExchange", exchange},
            {"veltrona.framecast.rabbitmqQueue", "alarm_unused_queue"},
            {"veltrona.framecast.rabbitmqRoute", route},
        };
    }

    static std::string cameraId(int camera) { return "{alarm-cam-" + std::to_string(camera) + "}"; }
    static std::string deviceId(int camera) { return "alarm-cam-" + std::to_string(camera); }

    // Pushes one packet to every camera.
    void pushRound()
    {
        for (int camera = 0; camera < kCameras; ++camera)
            ASSERT_EQ(host.pushPackets(cameraId(camera), 1, kPacketSize), 1);
    }

    size_t diagnosticEvents() const { return lines.countContaining("\"diagnosticEvent\""); }

    std::string allLines() const
    {
        std::string text;
        for (const std::string& line: lines.lines())
            text += line.substr(0, 300) + "\n";
        return text;
    }

    PrivateNode node;
    std::optional<BrokerClient> client;
    const std::string exchange = "framecast_alarm_exchange";
    const std::string queue = "framecast_alarm_queue";
    const std::string route = "framecast_alarm_route";
    LineCollector lines;
    PluginHost host{lines.sink()};
};

// A received frame message: which camera (by index) and which packet.
struct Frame
{
    int camera = -1;
    int64_t counter = 0;
    size_t size = 0;
    bool intact = false;
};

TEST_F(FramecastAlarmTest, BlockedBrokerBoundsWhatThePublisherHoldsAndResumesInOrder)
{
    host.applySettings(settings());
    for (int camera = 0; camera < kCameras; ++camera)
        host.addCamera(cameraId(camera));

    const auto parse = [](const ReceivedMessage& message) {
        Frame frame;
        for (int camera = 0; camera < kCameras; ++camera)
        {
            const std::string prefix = deviceId(camera) + "#";
            if (message.body.rfind(prefix, 0) == 0 && message.body.size() > prefix.size() + 11)
            {
                frame.camera = camera;
                frame.counter = std::strtoll(message.body.c_str() + prefix.size(), nullptr, 10);
                frame.size = message.body.size();
                frame.intact = message.body
                    == frameMessage(deviceId(camera), frame.counter, packetPattern(frame.counter - 1, kPacketSize));
            }
        }
        return frame;
    };

    // The connection works: one packet of every camera arrives.
    pushRound();
    for (int i = 0; i < kCameras; ++i)
    {
        const auto message = client->get(queue, 30s);
        ASSERT_TRUE(message.has_value()) << "the first packets did not arrive";
        const Frame frame = parse(*message);
        EXPECT_TRUE(frame.intact);
        EXPECT_EQ(frame.counter, 1);
    }
    const size_t residentBefore = residentBytes();

    // The alarm: the node stops reading from publishing connections.
    ASSERT_NO_FATAL_FAILURE(ctl("set_vm_memory_high_watermark 0.0000001"));
    bool alarmed = false;
    for (int attempt = 0; attempt < 10 && !(alarmed = node.memoryAlarmRaised()); ++attempt)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(alarmed) << "the node did not raise its memory alarm";

    // Video goes on at its own pace while the broker takes nothing.
    size_t residentPeak = residentBefore;
    for (int round = 0; round < kAlarmRounds; ++round)
    {
        pushRound();
        residentPeak = std::max(residentPeak, residentBytes());
        std::this_thread::sleep_for(kPacketInterval);  //< Pacing: 30 packets a second per camera.
    }
    const int64_t lastAlarmCounter = 1 + kAlarmRounds;

    // The store filled once the publisher held its bound: reported once.
    EXPECT_TRUE(lines.waitForCount("Data storage full!", 1, 10s));
    EXPECT_EQ(lines.countContaining("Data storage full!"), 1U);
    EXPECT_EQ(diagnosticEvents(), 1U) << allLines();

    // What the process grew by. Without the bound it would hold every packet
    // of the alarm (80 MB) about twice; with it, two copies of at most
    // 16 MiB plus a small constant. AddressSanitizer keeps freed memory in
    // quarantine, so the figure says nothing there.
    const size_t growth = residentPeak > residentBefore ? residentPeak - residentBefore : 0;
    std::cout << "[          ] resident growth during the alarm: " << growth / 1024 << " KiB" << std::endl;
#if defined(__SANITIZE_ADDRESS__)
    (void) growth;
#else
    EXPECT_LT(growth, 2 * kMaxPendingBytes + 24u * 1024u * 1024u);
#endif

    // The alarm clears: the waiting messages go out in order, then new ones.
    ASSERT_NO_FATAL_FAILURE(ctl("set_vm_memory_high_watermark 0.4"));

    std::vector<Frame> received;
    std::vector<bool> newOneArrived(kCameras, false);
    int camerasWithNewOnes = 0;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    for (int pass = 0; pass < 2000 && camerasWithNewOnes < kCameras; ++pass)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << received.size() << " messages received, new ones from " << camerasWithNewOnes << " cameras";
        // New packets keep coming; those refused while the store is still
        // full are lost like any refused packet.
        pushRound();
        for (int i = 0; i < 20; ++i)
        {
            const auto message = client->get(queue, i == 0 ? 50ms : 0ms);
            if (!message)
                break;
            const Frame frame = parse(*message);
            ASSERT_GE(frame.camera, 0) << "unexpected message of " << message->body.size() << " bytes";
            EXPECT_TRUE(frame.intact) << deviceId(frame.camera) << " #" << frame.counter;
            received.push_back(frame);
            if (frame.counter > lastAlarmCounter && !newOneArrived[(size_t) frame.camera])
            {
                newOneArrived[(size_t) frame.camera] = true;
                ++camerasWithNewOnes;
            }
        }
    }

    // One store, one channel: the messages leave in the order in which the
    // packets were pushed, round by round and camera by camera.
    for (size_t i = 1; i < received.size(); ++i)
    {
        const auto before = std::make_pair(received[i - 1].counter, received[i - 1].camera);
        const auto after = std::make_pair(received[i].counter, received[i].camera);
        ASSERT_LT(before, after) << "message " << i << " out of order";
    }

    // The messages of the alarm: what the publisher held unconfirmed (its
    // bound, give or take the few the broker took in before it blocked the
    // connection) and the ten that waited in the store.
    size_t alarmMessages = 0;
    size_t alarmBytes = 0;
    for (const Frame& frame: received)
    {
        if (frame.counter <= lastAlarmCounter)
        {
            ++alarmMessages;
            alarmBytes += frame.size;
        }
    }
    std::cout << "[          ] messages of the alarm delivered afterwards: " << alarmMessages << " ("
              << alarmBytes / 1024 << " KiB)" << std::endl;
    EXPECT_GE(alarmMessages, kStoreCapacity);
    EXPECT_LE(alarmMessages, kMaxPendingMessages + kStoreCapacity + 1);
    const size_t messageSize = frameMessage(deviceId(0), 1, std::string(kPacketSize, 'x')).size();
    EXPECT_LE(alarmBytes, kMaxPendingBytes + (kStoreCapacity + 1) * messageSize + 4u * 1024u * 1024u);
    // Far fewer than were pushed: the rest was refused by the full store.
    EXPECT_LT(alarmMessages, size_t(kCameras) * kAlarmRounds / 2);
    EXPECT_EQ(lines.countContaining("Data storage full!"), 1U);
}

} // namespace
