// The bytes of an alert server's answer, up to and beyond its head, read as
// the poller reads them: heads are found whether the bytes come at once or a
// few at a time, interim answers are passed over, and the final head that is
// read goes to the strict body reader in a form it parses completely (or
// refuses for its framing values only).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "answer_head.h"

namespace {

using namespace veltrona::vms_server_plugins::relaypoll_plugin;
namespace http = boost::beast::http;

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
        parser.body_limit(1024);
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
        return 0;
    }
    return 0;
}
