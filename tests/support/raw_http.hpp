#pragma once
// HTTP by hand over a loopback socket, for tests that must see what a
// client library hides: whether the server kept a connection open.

#include <string>

namespace test_support {

// A connected socket to 127.0.0.1:`port`, or -1.
int connect_loopback(int port);

// Reads one reply whose body has a Content-Length (or none): its head and
// body, or "" when the connection ends or nothing more comes within the
// tests' time limit.
std::string read_http_reply(int fd);

}  // namespace test_support
