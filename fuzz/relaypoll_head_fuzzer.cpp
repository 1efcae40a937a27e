// The bytes of an alert server's answer, up to and beyond its head, read as
// the poller reads them: heads are found whether the bytes come at once or a
// few at a time, interim answers are passed over, and the final head that is
// read goes to the strict body reader in a form it parses completely (or
// refuses for its framing values only). The bytes after it are read as the
// body, kept (a 200 answer that the poller uses) and thrown away (any other
// answer): both readers end alike, on the same byte, with the same error,
// and the one that throws the body away counts as many bytes as the other
// keeps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "answer_head.h"
#include "discarded_body.h"

namespace {

using namespace veltrona::vms_server_plugins::relaypoll_plugin;
namespace http = boost::beast::http;

constexpr std::uint64_t kBodyLimit = 1024;

struct BodyEnd
{
    boost::system::error_code error;
    size_t used = 0; //< Bytes of the body's part taken.
    bool done = false;
    std::uint64_t length = 0; //< Of the body, as the reader has it.

    bool operator==(const BodyEnd& other) const
    {
        return error == other.error && used == other.used && done == other.done && length == other.length;
    }
};

std::uint64_t bodyLength(const std::string& body) { return body.size(); }
std::uint64_t bodyLength(const DiscardedBody::value_type& body) { return body.length; }

// Reads the head, then the bytes of rest as they come from the connection,
// `step` at a time; the end of rest is the end of the connection.
template<class Body>
BodyEnd readBody(const std::string& normalized, std::string_view rest, size_t step)
{
    http::response_parser<Body> parser;
    parser.body_limit(kBodyLimit);
    BodyEnd end;
    parser.put(boost::asio::buffer(normalized), end.error);
    if (end.error)
        return end;
    size_t have = 0;
    while (!parser.is_done())
    {
        const std::string_view available = rest.substr(end.used, have - end.used);
        if (!available.empty())
        {
            const size_t used = parser.put(boost::asio::buffer(available.data(), available.size()), end.error);
            end.used += used;
            if (end.error && end.error != http::error::need_more)
                break;
            end.error = {};
            if (used != 0)
                continue;
        }
        if (have == rest.size())
        {
            parser.put_eof(end.error);
            break;
        }
        have = std::min(rest.size(), have + step);
    }
    end.done = parser.is_done();
    end.length = bodyLength(parser.get().body());
    return end;
}

// The end of the first head as found when the bytes arrive in pieces of
// `step` bytes, scanning each time from where the poller does.
size_t findInPieces(std::string_view text, size_t step)
{
    size_t scanned = 0;
    for (size_t have = step; ; have += step)
    {
        const std::string_view part = text.substr(0, have);
        const size_t end = findHeadEnd(part, scanned);
        if (end != std::string_view::npos || part.size() == text.size())
            return end;
        scanned = part.size() < 2 ? 0 : part.size() - 2;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t step = size == 0 ? 1 : data[0] % 7 + 1;

    for (int answers = 0; answers < 64; ++answers)
    {
        const size_t end = findHeadEnd(text);
        if (findInPieces(text, step) != end)
            __builtin_trap();
        if (end == std::string_view::npos)
            return 0;
        const std::string_view headText = text.substr(0, end);
        if (end > text.size() || headText.back() != '\n'
            || !(headText.substr(end - 2) == "\n\n" || (end >= 3 && headText.substr(end - 3) == "\n\r\n")))
        {
            __builtin_trap();
        }
        text.remove_prefix(end);

        const auto head = readAnswerHead(headText);
        if (!head)
            return 0;
        if (head->status < 0 || head->status > 999 || (head->version != 10 && head->version != 11))
            __builtin_trap();
        if (isInterimStatus(head->status))
            continue;

        http::response_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        const std::string normalized = head->normalized();
        boost::system::error_code error;
        const size_t used = parser.put(boost::asio::buffer(normalized), error);
        if (!error)
        {
            if (!parser.is_header_done() || used != normalized.size()
                || static_cast<int>(parser.get().result_int()) != head->status)
            {
                __builtin_trap();
            }
        }
        else if (error != http::error::bad_content_length && error != http::error::bad_transfer_encoding
            && error != http::error::bad_value && error != http::error::body_limit)
        {
            __builtin_trap();
        }

        const BodyEnd kept = readBody<http::string_body>(normalized, text, step);
        const BodyEnd discarded = readBody<DiscardedBody>(normalized, text, step);
        if (!(kept == discarded) || kept.length > kBodyLimit || kept.used > text.size())
            __builtin_trap();
        return 0;
    }
    return 0;
}
