#pragma once
// The HTTP server activity: accepts connections on the listening socket and serves each on a
// worker of its own, asking the handler for every answer.
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "http/admission.hpp"
#include "http/handler.hpp"
#include "runtime/worker_pool.hpp"

namespace korvel::http {

// Raises the descriptor limit as far as the system lets it, before anything that the server
// counts is opened; returns the limit now in force.
std::uint64_t raise_limit();

// The listening socket on `addr`, or why it could not be set up ("error binding to ...").
boost::system::result<boost::asio::ip::tcp::acceptor, std::string> listen(boost::asio::any_io_executor executor,
                                                                          boost::asio::ip::tcp::endpoint addr);

// The listening socket `fd` that the service manager handed over, once checked
// (check_handed_listener), or why it cannot be served.
boost::system::result<boost::asio::ip::tcp::acceptor, std::string> adopt(boost::asio::any_io_executor executor, int fd);

// Serves what `acceptor` accepts, on `workers`, each connection started by `admission`. Only
// cancelled does it end, and then in order: the listener closes, every connection is
// cancelled, and it completes once they have all ended.
boost::asio::awaitable<std::string> server(const Handler& handler, boost::asio::ip::tcp::acceptor acceptor,
                                           runtime::WorkerPool& workers, Admission& admission);

}  // namespace korvel::http
