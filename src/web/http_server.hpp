#pragma once
// The HTTP server activity: binds the listening address, accepts connections and serves
// each on its own strand of the worker pool.
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "runtime/worker_pool.hpp"
#include "web/routes.hpp"

namespace korvel::web {

struct ServerError {
    bool binding = false;  // the listening socket could not be set up
    std::string message;
};

// Runs until a fatal server error, which it returns. `workers` runs the connections.
boost::asio::awaitable<ServerError> http_server(const RouteTree& routes, boost::asio::ip::tcp::endpoint addr,
                                                runtime::WorkerPool& workers);

}  // namespace korvel::web
