#pragma once
// A protocol-neutral view of one HTTP request, as the handler reads it.
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace korvel::http {

class RequestHeaders {
public:
    // The value of the first header of this name (given in lower case; matched
    // without regard to case), or none.
    virtual std::optional<std::string_view> get(std::string_view lower_name) const = 0;
    // Whether the request names this header more than once.
    virtual bool repeated(std::string_view lower_name) const = 0;

protected:
    ~RequestHeaders() = default;
};

struct Request {
    std::string_view method;  // as sent: "GET", "POST", ...
    std::string_view target;  // the path, with the query if any
    std::optional<boost::asio::ip::tcp::endpoint> peer;
    const RequestHeaders& headers;
};

}  // namespace korvel::http
