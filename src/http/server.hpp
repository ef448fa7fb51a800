#pragma once
// The HTTP server activity: accepts connections on the listening socket and serves each on a
// worker of its own, asking the handler for every answer.
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "http/handler.hpp"
#include "runtime/worker_pool.hpp"

namespace korvel::http {

// The listening socket on `addr`, or why it could not be set up ("error binding to ..."); first
// raises the descriptor limit as far as the system lets it.
boost::system::result<boost::asio::ip::tcp::acceptor, std::string> listen(boost::asio::any_io_executor executor,
                                                                          boost::asio::ip::tcp::endpoint addr);

// The listening socket `fd` that the service manager handed over, once checked
// (check_handed_listener), or why it cannot be served; first raises the descriptor limit as
// listen() does.
boost::system::result<boost::asio::ip::tcp::acceptor, std::string> adopt(boost::asio::any_io_executor executor, int fd);

// Serves what `acceptor` accepts until a fatal server error, whose text it returns. `workers`
// runs the connections.
boost::asio::awaitable<std::string> server(const Handler& handler, boost::asio::ip::tcp::acceptor acceptor,
                                           runtime::WorkerPool& workers);

}  // namespace korvel::http
