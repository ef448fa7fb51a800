#pragma once
// What a connection waits for at one moment: the phase that both protocols report to the
// client clock, which sets the deadline, and to the admission budget, which decides from it
// whether the connection may be shed.
#include <chrono>

namespace korvel::http {

using Clock = std::chrono::steady_clock;

enum class Phase {
    head,       // the client sends a request's head; for a new connection, its first bytes
    body,       // the client sends a request's body
    idle,       // the client has no request under way
    serving,    // the handler answers: the client owes nothing
    taking,     // the handler takes a wallet over, which may wait long: no deadline, but it may be shed
    reply,      // the client takes what the connection sends
    closing,    // after a refusal, what the client still sends is dropped
    streaming,  // a streamed reply waits for its next piece: the client owes nothing
};

// A phase and when it began.
struct Wait {
    Phase phase;
    Clock::time_point since;
};

}  // namespace korvel::http
