#pragma once
// The HTTP server activity: binds the listening address, accepts connections and serves
// each on a worker of its own, asking the handler for every answer.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/handler.hpp"
#include "runtime/worker_pool.hpp"

namespace korvel::http {

struct ServerError {
    bool binding = false;  // the listening socket could not be set up
    std::string message;
};

// Runs until a fatal server error, which it returns. `workers` runs the connections.
boost::asio::awaitable<ServerError> server(const Handler& handler, boost::asio::ip::tcp::endpoint addr,
                                           runtime::WorkerPool& workers);

}  // namespace korvel::http
