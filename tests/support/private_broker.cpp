#include "private_broker.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "net.h"

namespace veltrona::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kScripts[] = "/usr/lib/rabbitmq/bin/";

// Forks and executes `program` with the given arguments and environment,
// its output appended to `logPath`. The child gets SIGKILL when the calling
// thread ends. Everything the child needs is prepared before the fork: the
// test process has other threads.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const std::string& logPath)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument: arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable: environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("PrivateBroker: fork failed");
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0);  //< Keeps the terminal's signals (^C) to the test itself.
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (log >= 0)
        {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        if (null >= 0)
            ::dup2(null, STDIN_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for the child to end, at most until the deadline; true when it did.
bool reap(pid_t pid, Clock::time_point deadline, int* status = nullptr)
{
    for (int round = 0; round < 100000; ++round)
    {
        int result = 0;
        const pid_t done = ::waitpid(pid, &result, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
        {
            if (status != nullptr)
                *status = done == pid ? result : -1;
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Opens a connection and a channel to the node with rabbitmq-c; throws on
// failure.
class AdminConnection {
public:
    AdminConnection(const std::string& host, int port)
    {
        m_conn = amqp_new_connection();
        amqp_socket_t* socket = amqp_tcp_socket_new(m_conn);
        timeval timeout{10, 0};
        if (socket == nullptr || amqp_socket_open_noblock(socket, host.c_str(), port, &timeout) != AMQP_STATUS_OK)
            fail("cannot connect");
        amqp_set_rpc_timeout(m_conn, &timeout);
        const amqp_rpc_reply_t login = amqp_login(m_conn, PrivateBroker::vhost().c_str(), 0, 131072, 0,
            AMQP_SASL_METHOD_PLAIN, PrivateBroker::user().c_str(), PrivateBroker::password().c_str());
        if (login.reply_type != AMQP_RESPONSE_NORMAL)
            fail("cannot log in");
        amqp_channel_open(m_conn, 1);
        check("cannot open a channel");
    }

    ~AdminConnection()
    {
        if (m_conn == nullptr)
            return;  //< A failed check() destroyed it.
        amqp_channel_close(m_conn, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(m_conn, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(m_conn);
    }

    AdminConnection(const AdminConnection&) = delete;
    AdminConnection& operator=(const AdminConnection&) = delete;

    amqp_connection_state_t get() const { return m_conn; }

    void check(const std::string& what)
    {
        const amqp_rpc_reply_t reply = amqp_get_rpc_reply(m_conn);
        amqp_maybe_release_buffers(m_conn);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL)
            fail(what);
    }

private:
    [[noreturn]] void fail(const std::string& what)
    {
        amqp_destroy_connection(m_conn);
        m_conn = nullptr;
        throw std::runtime_error("PrivateBroker: " + what);
    }

    amqp_connection_state_t m_conn = nullptr;
};

}  // namespace

std::string PrivateBroker::vhost() { return "veltro"; }
std::string PrivateBroker::user() { return "veltrona"; }
std::string PrivateBroker::password() { return "relay"; }

PrivateBroker::PrivateBroker(const std::string& tag)
{
    static std::atomic<int> counter{0};
    m_node = "veltrona-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1))
        + "@localhost";
    m_port = freeServerPort();
    m_distributionPort = freeServerPort();
    while (m_distributionPort == m_port)
        m_distributionPort = freeServerPort();
    makeDirectory();
}

void PrivateBroker::makeDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrona-broker-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("PrivateBroker: cannot make a temporary directory");
    m_directory = pattern;
}

PrivateBroker::~PrivateBroker()
{
    try
    {
        stop();
    }
    catch (...)
    {
    }
}

std::string PrivateBroker::url() const
{
    return "amqp://" + user() + ":" + password() + "@" + host() + ":" + std::to_string(m_port) + "/" + vhost();
}

void PrivateBroker::writeConfiguration() const
{
    std::ofstream config(m_directory + "/rabbitmq.conf");
    config << "listeners.tcp.1 = 127.0.0.1:" << m_port << "\n"
           << "loopback_users = none\n"
           // Made at the first start, with an empty database.
           << "default_vhost = " << vhost() << "\n"
           << "default_user = " << user() << "\n"
           << "default_pass = " << password() << "\n"
           << "default_permissions.configure = .*\n"
           << "default_permissions.read = .*\n"
           << "default_permissions.write = .*\n"
           << "default_user_tags.administrator = true\n"
           // A test machine's small disk must not block the publishers.
           << "disk_free_limit.absolute = 1MB\n"
           << "log.console = false\n"
           << "log.file.level = info\n";
    std::ofstream(m_directory + "/enabled_plugins") << "[].\n";
    // Replaces the machine's rabbitmq-env.conf, which names the shared node.
    std::ofstream(m_directory + "/rabbitmq-env.conf") << "# Everything comes from the environment.\n";
}

std::vector<std::string> PrivateBroker::environment() const
{
    const std::string& d = m_directory;
    return {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + d,  //< The node's and the CLI's Erlang cookie live here.
        "LANG=C.UTF-8",
        "LC_ALL=C.UTF-8",
        "ERL_EPMD_ADDRESS=127.0.0.1",
        "RABBITMQ_NODENAME=" + m_node,
        "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
        "RABBITMQ_NODE_PORT=" + std::to_string(m_port),
        "RABBITMQ_DIST_PORT=" + std::to_string(m_distributionPort),
        "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
        "RABBITMQ_CONF_ENV_FILE=" + d + "/rabbitmq-env.conf",
        "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
        "RABBITMQ_ADVANCED_CONFIG_FILE=" + d + "/advanced.config",
        "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
        "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
        "RABBITMQ_LOG_BASE=" + d + "/log",
        "RABBITMQ_PID_FILE=" + d + "/node.pid",
        // The script then replaces itself with the Erlang VM instead of
        // running it as a child: the process started is the node.
        "RABBITMQ_ALLOW_INPUT=1",
        "RABBITMQ_SERVER_START_ARGS=-noinput",
    };
}

bool PrivateBroker::portAccepts() const
{
    return loopbackPortAccepts(m_port);
}

void PrivateBroker::start(std::chrono::seconds timeout)
{
    if (running())
        return;
    if (m_directory.empty())
        makeDirectory();  //< Started again after stop(): a fresh node.
    writeConfiguration();
    m_pid = spawn(std::string(kScripts) + "rabbitmq-server", {}, environment(), m_directory + "/node.out");

    // Ready once a client logs in: the listener opens at the end of the boot.
    const auto deadline = Clock::now() + timeout;
    for (int round = 0; round < 100000 && Clock::now() < deadline; ++round)
    {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            throw std::runtime_error("PrivateBroker: the node " + m_node + " ended at start-up:\n" + logTail());
        }
        if (portAccepts())
        {
            try
            {
                AdminConnection probe(host(), m_port);
                return;
            }
            catch (const std::runtime_error&)
            {
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    const std::string tail = logTail();
    try
    {
        kill();
    }
    catch (const std::runtime_error& e)
    {
        throw std::runtime_error("PrivateBroker: the node " + m_node + " did not start in time, " + e.what()
            + ":\n" + tail);
    }
    throw std::runtime_error("PrivateBroker: the node " + m_node + " did not start in time:\n" + tail);
}

void PrivateBroker::kill()
{
    if (!running())
        return;
    ::kill(m_pid, SIGKILL);
    const bool ended = reap(m_pid, Clock::now() + 30s);
    m_pid = -1;
    if (!ended)
        throw std::runtime_error("PrivateBroker: the node " + m_node + " did not end 30 s after SIGKILL");
    // The kernel closes the listener with the process; make sure of it.
    const auto deadline = Clock::now() + 10s;
    for (int round = 0; round < 1000 && portAccepts() && Clock::now() < deadline; ++round)
        std::this_thread::sleep_for(20ms);
    if (portAccepts())
        throw std::runtime_error("PrivateBroker: port " + std::to_string(m_port) + " of the killed node "
            + m_node + " still accepts connections");
}

void PrivateBroker::restart(std::chrono::seconds timeout)
{
    kill();
    start(timeout);
}

void PrivateBroker::stop()
{
    // Nothing of the node is kept: no need for an orderly shutdown. The
    // directory goes also when the node would not end.
    std::exception_ptr failure;
    try
    {
        kill();
    }
    catch (const std::runtime_error&)
    {
        failure = std::current_exception();
    }
    if (!m_directory.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
        m_directory.clear();
    }
    if (failure)
        std::rethrow_exception(failure);
}

std::unique_ptr<BrokerClient> PrivateBroker::client() const
{
    return std::make_unique<BrokerClient>(host(), m_port, vhost(), user(), password());
}

int PrivateBroker::ctl(const std::vector<std::string>& arguments, std::string* output,
                       std::chrono::seconds timeout) const
{
    static std::atomic<int> counter{0};
    const std::string outputPath = m_directory + "/ctl-" + std::to_string(counter.fetch_add(1)) + ".out";
    std::vector<std::string> all = {"-q", "-n", m_node};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const pid_t pid = spawn(std::string(kScripts) + "rabbitmqctl", all, environment(), outputPath);
    int status = 0;
    const bool ended = reap(pid, Clock::now() + timeout, &status);
    if (!ended)
    {
        ::kill(pid, SIGKILL);
        if (!reap(pid, Clock::now() + 10s))
            throw std::runtime_error("PrivateBroker: rabbitmqctl did not end 10 s after SIGKILL");
    }
    if (output != nullptr)
        *output = readFile(outputPath);
    std::error_code ignored;
    std::filesystem::remove(outputPath, ignored);
    if (!ended)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PrivateBroker::declareDurableExchange(const std::string& name, const std::string& type) const
{
    AdminConnection connection(host(), m_port);
    amqp_exchange_declare(connection.get(), 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(type.c_str()),
                          /*passive*/ 0, /*durable*/ 1, /*auto_delete*/ 0, /*internal*/ 0, amqp_empty_table);
    connection.check("cannot declare the exchange " + name);
}

void PrivateBroker::declareDurableQueue(const std::string& name) const
{
    AdminConnection connection(host(), m_port);
    amqp_queue_declare(connection.get(), 1, amqp_cstring_bytes(name.c_str()), /*passive*/ 0, /*durable*/ 1,
                       /*exclusive*/ 0, /*auto_delete*/ 0, amqp_empty_table);
    connection.check("cannot declare the queue " + name);
}

std::string PrivateBroker::log() const
{
    return readFile(m_directory + "/log/" + m_node + ".log");
}

std::string PrivateBroker::logTail(size_t lines) const
{
    std::deque<std::string> tail;
    for (const std::string& name: {std::string("/node.out"), "/log/" + m_node + ".log"})
    {
        std::istringstream text(readFile(m_directory + name));
        for (std::string line; std::getline(text, line);)
        {
            tail.push_back(line);
            if (tail.size() > lines)
                tail.pop_front();
        }
    }
    std::string result;
    for (const auto& line: tail)
        result += line + "\n";
    return result;
}

void PrivateBrokerEnvironment::SetUp()
{
    try {
        m_node.start();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
}

void PrivateBrokerEnvironment::TearDown()
{
    if (::testing::UnitTest::GetInstance()->Failed())
        std::printf("--- end of the private broker's log ---\n%s\n", m_node.logTail(m_logLines).c_str());
    m_node.stop();
}

}  // namespace veltrona::test
