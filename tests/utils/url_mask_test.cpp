#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veltrona/utils.h>

namespace {

struct MaskCase
{
    std::string url;
    std::string masked;
};

// What the user typed as a password never shows; hosts, ports, bracketed
// IPv6 literals, paths and queries stay readable wherever a password cannot
// hide in them.
TEST(MaskUrlPassword, HidesWhatMayBeAPasswordAndNothingElse)
{
    const std::vector<MaskCase> cases = {
        // With "@": from the first ":" to the last "@".
        {"amqp://veltrona:s3cr3tPW@broker/veltro", "amqp://veltrona:****@broker/veltro"},
        {"amqp://veltrona:s3cr3tPW@127.0.0.1:5672/veltro?heartbeat=10#x",
            "amqp://veltrona:****@127.0.0.1:5672/veltro?heartbeat=10#x"},
        {"amqp://veltrona:s3@cr@3t@broker/veltro", "amqp://veltrona:****@broker/veltro"},
        {"amqp://veltrona:s3/cr?3t#x@broker:5672/veltro", "amqp://veltrona:****@broker:5672/veltro"},
        {"amqp://:s3cr3tPW@broker", "amqp://:****@broker"},
        {"amqp://veltrona:s3cr3tPW@[::1]:5672/veltro", "amqp://veltrona:****@[::1]:5672/veltro"},
        {"amqp://veltrona:s3cr3tPW@broker:56x/veltro", "amqp://veltrona:****@broker:56x/veltro"},
        {"veltrona:s3cr3tPW@broker", "veltrona:****@broker"},
        {"amqp:veltrona:s3cr3tPW@broker", "amqp:****@broker"},
        // "@" without a password before it.
        {"amqp://veltrona@broker:5672/veltro", "amqp://veltrona@broker:5672/veltro"},
        {"amqp://veltrona@broker:s3cr3tPW/veltro", "amqp://veltrona@broker:****"},
        {"amqp://broker/a@b:x", "amqp://broker/a@b:x"},
        // Without "@": a password typed where the host belongs.
        {"amqp://veltrona:s3cr3tPW", "amqp://veltrona:****"},
        {"amqp://veltrona:s3cr3tPW/veltro", "amqp://veltrona:****"},
        {"amqp://veltrona:s3/cr3t?PW#x", "amqp://veltrona:****"},
        {"amqp://veltrona:s3cr3tPW?heartbeat=10", "amqp://veltrona:****"},
        {"amqp://veltrona:123456", "amqp://veltrona:****"},
        {"amqp://veltrona:65536/veltro", "amqp://veltrona:****"},
        {"veltrona:s3cr3tPW", "veltrona:****"},
        {"amqp://[::1]:s3cr3tPW/veltro", "amqp://[::1]:****"},
        // Ports, IPv6 literals, paths and queries without a password.
        {"amqp://broker:5672", "amqp://broker:5672"},
        {"amqp://broker:5672/veltro?heartbeat=10#x", "amqp://broker:5672/veltro?heartbeat=10#x"},
        {"amqp://broker:0080/veltro", "amqp://broker:0080/veltro"},
        {"amqp://127.0.0.1:65535/veltro", "amqp://127.0.0.1:65535/veltro"},
        {"broker:5672", "broker:5672"},
        {"amqp://broker/veltro:x?a=b:c#d:e", "amqp://broker/veltro:x?a=b:c#d:e"},
        {"amqp://[::1]:5672/veltro", "amqp://[::1]:5672/veltro"},
        {"amqp://[fe80::1%25eth0]/veltro", "amqp://[fe80::1%25eth0]/veltro"},
        {"amqp://[::1/veltro", "amqp://[::1/veltro"},
        {"amqp://veltrona:", "amqp://veltrona:"},
        {"amqp://broker", "amqp://broker"},
        {"@:", "@:"},
        {"", ""},
    };
    for (const MaskCase& c: cases)
    {
        EXPECT_EQ(veltrona::utils::maskUrlPassword(c.url), c.masked) << c.url;
        // Whatever the rule, no case shows its password.
        if (c.url.find("s3") != std::string::npos)
            EXPECT_EQ(veltrona::utils::maskUrlPassword(c.url).find("s3"), std::string::npos) << c.url;
    }
}

} // namespace
