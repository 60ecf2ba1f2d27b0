// The stop-signal listener.
#ifndef CORVANE_SERVER_SIGNAL_H_
#define CORVANE_SERVER_SIGNAL_H_

#include <functional>
#include <string>

namespace server {

// Waits for SIGINT or SIGTERM, logs it, calls callback once, then stops
// listening. Until it runs, both signals keep their default effect. A second
// signal during the stop sequence is ignored: the stop is bounded (1 s for
// the HTTP server) and ends the process with its normal status.
void HandleSignals(const std::function<void()>& callback);

// HandleSignals in two halves, so that a caller can catch the signals before
// it serves and wait for them on another thread: a signal that arrives in
// between is held for the waiter.
//
// With `hangup`, SIGHUP is caught too, and WaitForSignal calls onHangup for
// each one (on its own thread, one at a time) and goes on waiting. Without
// it SIGHUP keeps its default effect: it ends the process.
void ListenForSignals(bool hangup = false);
void WaitForSignal(const std::function<void()>& callback,
                   const std::function<void()>& onHangup = nullptr);

// The signal's description: "interrupt" for SIGINT, "terminated" for
// SIGTERM, "hangup" for SIGHUP, "signal N" for any other.
std::string SignalName(int sig);

}  // namespace server

#endif  // CORVANE_SERVER_SIGNAL_H_
