#include "server/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logger/logger.h"

namespace server {
namespace {

int g_pipe[2] = {-1, -1};
bool g_hangup = false;  // SIGHUP is caught (it reloads the settings)

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // The pipe is non-blocking and holds one byte: a queue of capacity 1.
  ssize_t n = ::write(g_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal " + std::to_string(sig);
  }
}

void HandleSignals(const std::function<void()>& callback) {
  ListenForSignals();
  WaitForSignal(callback);
}

void ListenForSignals(bool hangup) {
  if (g_pipe[0] < 0) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      logger::Error(std::string("signal listener: ") + std::strerror(errno));
      return;
    }
    // Blocking reads; the writing end stays non-blocking for the handler.
    int fl = ::fcntl(g_pipe[0], F_GETFL);
    ::fcntl(g_pipe[0], F_SETFL, fl & ~O_NONBLOCK);
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (hangup) {
    g_hangup = true;
    sigaction(SIGHUP, &sa, nullptr);
  }
}

void WaitForSignal(const std::function<void()>& callback, const std::function<void()>& onHangup) {
  if (g_pipe[0] < 0) return;
  unsigned char b = 0;
  while (true) {
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n == 1 && b == SIGHUP) {
      logger::Info("service received signal: " + SignalName(b));
      if (onHangup) onHangup();
      continue;
    }
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  // Stop listening. Later signals are ignored rather than restored to their
  // default, so a second Ctrl-C cannot cut the bounded stop sequence short.
  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, nullptr);
  sigaction(SIGTERM, &ign, nullptr);
  if (g_hangup) sigaction(SIGHUP, &ign, nullptr);

  logger::Info("service received signal: " + SignalName(b));
  callback();
}

}  // namespace server
