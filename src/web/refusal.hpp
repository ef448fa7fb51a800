#pragma once
// Why a request was refused. Every check of the route tree yields one of these; the
// route tree combines what its routes collected and `handle_rejection` turns the
// result into the one reply the client gets.
#include <span>
#include <string>
#include <variant>

#include "error/web_error.hpp"
#include "http/reply.hpp"

namespace korvel::web {

struct NotFound {};
struct WrongMethod {};
struct MissingHeader {
    std::string name;  // lower case
};
struct InvalidHeader {
    std::string name;  // lower case
};
struct ConnectionWithoutUpgrade {};
// As many event streams are open as the bridge serves at once.
struct TooManyStreams {};

using Refusal = std::variant<NotFound, WrongMethod, MissingHeader, InvalidHeader, ConnectionWithoutUpgrade,
                             TooManyStreams, error::WebError>;

// The refusals of the routes tried for one request, combined into one: not-found
// drops out beside anything else, wrong method loses to any other refusal, otherwise
// the higher status wins and on a tie the earlier route's. A WebError anywhere wins.
// `refusals` holds one refusal per route, in route order, and is not empty.
Refusal combine(std::span<const Refusal> refusals);

// The reply for a (combined) refusal: a WebError gets the bridge's own reply, any other
// refusal the HTTP layer's default reply.
http::Reply handle_rejection(const Refusal& refusal);

}  // namespace korvel::web
