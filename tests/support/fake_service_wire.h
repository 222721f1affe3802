#pragma once
// The fake service's HTTP server: cpp-httplib's, with one change. cpp-httplib files request
// headers by name and forgets the order they came in, and the order is part of what the client
// must send. This server reads each connection through a stream of its own that keeps the bytes
// of the request in hand, and gives its header lines, in order, to the handler.
//
// Internal to the fake service (fake_service.cpp); not for tests.
#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

namespace melvo::test {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

class OrderedHeaderServer : public httplib::Server {
 private:
  // Runs the keep-alive loop of one connection, as cpp-httplib's own does, on our stream.
  bool process_and_close_socket(socket_t sock) override;
};

// The header lines of the request the calling server thread is handling, in the order sent.
// Set before the handler runs; only meaningful inside a handler of an OrderedHeaderServer.
const HeaderLines& current_header_lines();

// "Name: value" lines of a request head (the request line first, then the headers, up to the empty
// line); values trimmed of blanks as cpp-httplib trims them. For tests of this file.
HeaderLines parse_header_lines(std::string_view head);

}  // namespace melvo::test
