// Serves the requests of one connection, one after another.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "server/http.h"

namespace corvane {

// Serves the connection on descriptor `fd` from `io`'s thread until the
// client closes it, asks to close it, or sends something that is not
// HTTP/1.x. No time limits. Request headers are read asynchronously; an
// immediate request is answered right there, any other one is handed with
// the connection to a worker thread of its own, which reads the body,
// runs the handler, writes the reply and hands the connection back.
// Malformed requests get 400, oversized headers 431, and an
// "Expect: 100-continue" its interim answer when the body is first read.
// `closing(fd)` runs just before the descriptor is closed.
void ServeConnection(boost::asio::io_context& io, int fd, std::shared_ptr<const HttpService> service,
                     std::function<void(int fd)> closing);

}  // namespace corvane
