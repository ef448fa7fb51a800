/*
 * Picks the refusal that best explains why no route took a request, and writes the reply for it.
 * `combine` looks for a WebError first and otherwise lets `beats` compare the refusals pairwise,
 * with `status_of` as the last measure. `handle_rejection` works on a single refusal, so it also
 * serves callers that have nothing to combine.
 */
#include "web/refusal.hpp"

#include <algorithm>

namespace korvel::web {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

unsigned status_of(const Refusal& r) {
    // std::visit needs an overload for every alternative, so a new kind of refusal must get its
    // status here before this compiles.
    struct {
        unsigned operator()(NotFound) const { return 404; }
        unsigned operator()(WrongMethod) const { return 405; }
        unsigned operator()(const MissingHeader&) const { return 400; }
        unsigned operator()(const InvalidHeader&) const { return 400; }
        unsigned operator()(ConnectionWithoutUpgrade) const { return 400; }
        unsigned operator()(TooManyStreams) const { return 503; }
        unsigned operator()(error::WebError e) const { return e == error::WebError::NoSuchDevice ? 423 : 403; }
    } visitor;
    return std::visit(visitor, r);
}

// Whether `candidate` beats `current` (which comes from an earlier route).
bool beats(const Refusal& candidate, const Refusal& current) {
    // The order of these tests matters: not-found is settled first, so a wrong method still beats
    // it and two not-founds keep the earlier one.
    if (std::holds_alternative<NotFound>(candidate)) return false;
    if (std::holds_alternative<NotFound>(current)) return true;
    if (std::holds_alternative<WrongMethod>(candidate)) return false;
    if (std::holds_alternative<WrongMethod>(current)) return true;
    // Strictly greater, so that of two 400s the earlier route's stays.
    return status_of(candidate) > status_of(current);
}

}  // namespace

Refusal combine(std::span<const Refusal> refusals) {
    // Searched for before any comparison, because by status alone a 503 would beat a WebError's
    // 403.
    auto web_error = std::find_if(refusals.begin(), refusals.end(),
                                  [](const Refusal& r) { return std::holds_alternative<error::WebError>(r); });
    if (web_error != refusals.end()) return *web_error;
    // front() is why `refusals` may not be empty.
    const Refusal* best = &refusals.front();
    for (const auto& r : refusals.subspan(1))
        if (beats(r, *best)) best = &r;
    return *best;
}

http::Reply handle_rejection(const Refusal& refusal) {
    struct {
        http::Reply operator()(NotFound) const { return http::Reply{404, {}, {}}; }
        http::Reply operator()(WrongMethod) const {
            return http::Reply::with_body(405, kPlainText, "HTTP method not allowed");
        }
        http::Reply operator()(const MissingHeader& h) const {
            return http::Reply::with_body(400, kPlainText, "Missing request header \"" + h.name + "\"");
        }
        http::Reply operator()(const InvalidHeader& h) const {
            return http::Reply::with_body(400, kPlainText, "Invalid request header \"" + h.name + "\"");
        }
        http::Reply operator()(ConnectionWithoutUpgrade) const {
            return http::Reply::with_body(400, kPlainText, "Connection header did not include 'upgrade'");
        }
        http::Reply operator()(TooManyStreams) const {
            // EventSource does not retry a 503 by itself; a page that does may come back soon,
            // and reads when (the route adds the origin's header).
            auto reply = http::Reply::with_body(503, kPlainText, "Too many event streams");
            reply.headers.emplace_back("Retry-After", "5");
            reply.headers.emplace_back("Access-Control-Expose-Headers", "Retry-After");
            return reply;
        }
        http::Reply operator()(error::WebError e) const {
            // Any page may read this reply, whatever its origin, so it can tell a locked device
            // from a refused one.
            return http::Reply{status_of(e),
                               {{"Access-Control-Allow-Origin", "*"}},
                               e == error::WebError::NoSuchDevice ? "Device locked" : "Not allowed"};
        }
    } visitor;
    return std::visit(visitor, refusal);
}

}  // namespace korvel::web
