// The head of an HTTP/1.x answer (status line and header fields), read as
// leniently as common HTTP client libraries read it, but without giving up
// on unambiguous body framing.
//
// Read:
// - a status line "HTTP/1.0" or "HTTP/1.1", a blank, three digits, and then
//   either nothing or a blank and a reason phrase of any text;
// - lines that end with a line feed, with or without a carriage return
//   before it; the head ends with the first empty line;
// - header lines without a colon, lines that continue the previous line
//   (obsolete folding) and all fields except Content-Length and
//   Transfer-Encoding, which are ignored: the poller reads nothing else of
//   an answer's head.
//
// Refused (the head is not read):
// - any other status line;
// - a Content-Length or Transfer-Encoding field with blanks before its
//   colon, continued on the next line, or with a control character in its
//   value: where its value ends would be a guess. Their values are checked
//   by the body reader, which refuses two
//   different Content-Length values, a value that is not a number, and
//   Content-Length together with chunked transfer coding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrona::vms_server_plugins::relaypoll_plugin {

struct AnswerHead
{
    int version = 11; //< 10 for HTTP/1.0, 11 for HTTP/1.1.
    int status = 0;
    // The Content-Length and Transfer-Encoding fields, in their order, each
    // written as "Name: value" with a CRLF.
    std::string framingFields;

    // The head in the strict form of the standard, for a strict body reader:
    // status line with a reason phrase, the framing fields, empty line.
    std::string normalized() const;
};

// The offset just past the empty line that ends the first head in text, or
// npos when text holds no complete head. Only bytes from `from` on are looked
// at for the end (pass the previous length of text minus 2 when more bytes
// have come).
size_t findHeadEnd(std::string_view text, size_t from = 0);

// Reads one complete head (as found by findHeadEnd); nothing when it is
// refused.
std::optional<AnswerHead> readAnswerHead(std::string_view head);

// An interim answer (1xx other than 101 Switching Protocols), which a final
// answer follows on the same connection.
bool isInterimStatus(int status);

} // namespace veltrona::vms_server_plugins::relaypoll_plugin
