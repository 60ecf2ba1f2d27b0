#include "http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "testing/tls.h"
#include "util/stdlog.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tests' one loopback client.
using Client = testutil::LoopbackClient;

// The request ends in the blank line, so `extra` must end each header it adds with its own CRLF:
// Get("/x", "A: b\r\n") gives "GET /x HTTP/1.1\r\nHost: test\r\nA: b\r\n\r\n". The Host header is
// needed because an HTTP/1.1 request without one gets a 400.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// A gate that blocking handlers wait at until the test opens it.
class Gate {
 public:
  // One condition variable serves both directions: the count goes up and wakes AwaitWaiting before
  // the handler sleeps until Open.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    waiting_++;
    cv_.notify_all();
    // open_ is never reset, so once the test opens the gate every later Wait returns at once.
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (bounded) until n handlers are held.
  bool AwaitWaiting(int n) {
    // waiting_ counts every Wait ever made, including those already released. A false result after
    // 10 s lets an ASSERT fail instead of the test hanging.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// A blocking route whose handler waits until the test lets it go or its
// request's context is done, and answers which came first.
struct CtxProbe {
  std::mutex mu;
  std::condition_variable cv;
  // Both counters grow across requests and are never reset, so a test that sends three requests
  // awaits 1, 2 and then 3.
  int waiting = 0, cancelled = 0;
  bool open = false;

  // The handler holds the probe by shared_ptr because its thread may outlive the test that created
  // it.
  static Handler MakeHandler(std::shared_ptr<CtxProbe> p) {
    return [p](const Request& req, Response& rsp) {
      std::unique_lock<std::mutex> lock(p->mu);
      p->waiting++;
      p->cv.notify_all();
      // The context wakes nobody; it is looked at in short steps.
      for (int i = 0; i < 2000 && !p->open && !req.ctx.Done(); i++) p->cv.wait_for(lock, 5ms);
      // The context is read once more after the loop. When Open and cancellation have both
      // happened, "cancelled" wins.
      bool done = req.ctx.Done();
      p->cancelled += done ? 1 : 0;
      p->cv.notify_all();
      rsp.body = done ? "cancelled" : "done";
    };
  }
  bool AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  bool AwaitCancelled(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [&] { return cancelled >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Takes the digits after the last colon, so "[::1]:41235" gives 41235. std::stoi throws when
// nothing follows the colon, for example when Addr is empty.
int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

class ServerTest : public ::testing::Test {
 protected:
  // The usual routes: /healthz, a blocking /metrics held at gate_, and "/"
  // describing what it got.
  std::shared_ptr<Mux> DefaultMux() {
    // A util::Error tests true only when it holds an error, so EXPECT_FALSE means the registration
    // succeeded.
    auto mux = std::make_shared<Mux>();
    EXPECT_FALSE(mux->Handle("/healthz", [](const Request&, Response& rsp) {
      rsp.Set("Content-Type", "application/json");
      rsp.body = "{\"status\":\"ok\"}\n";
    }));
    EXPECT_FALSE(mux->Handle(
        "/metrics",
        [gate = gate_](const Request&, Response& rsp) {
          gate->Wait();
          rsp.body = "metrics";
        },
        /*blocking=*/true));
    EXPECT_FALSE(mux->Handle("/", [](const Request& req, Response& rsp) {
      // Echoes the method, the decoded path and the raw target, so a test can see how the request
      // line was parsed.
      rsp.body = req.method + " " + req.path + " " + req.target;
    }));
    return mux;
  }

  void Start(std::shared_ptr<const Mux> mux, Options options = {}) {
    // Port 0 lets the kernel choose a free port. Listen runs before Serve starts, so Addr is known
    // and a client can connect at once; its connection waits in the backlog until Serve accepts
    // it.
    server_ = std::make_unique<Server>("127.0.0.1:0", std::move(mux), options);
    ASSERT_FALSE(server_->Listen());
    port_ = PortOf(server_->Addr());
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  // The gate is opened first; otherwise Shutdown would wait its full 5 s for every /metrics
  // handler still held.
  void TearDown() override {
    gate_->Open();
    if (!server_) return;
    server_->Shutdown(std::chrono::seconds(5));
    // A test that already called serve_.get() leaves the future invalid, and taking it twice would
    // throw.
    if (serve_.valid()) {
      EXPECT_TRUE(Server::IsServerClosed(serve_.get()));
    }
    server_.reset();
  }

  void ExpectHealthy() {
    // A new connection each time shows that the server still accepts and answers after whatever
    // the test did to it.
    Client c(port_);
    c.Send(Get("/healthz"));
    EXPECT_EQ(c.Read().status_line, "HTTP/1.1 200 OK");
  }

  // Shared with the handler threads, which may outlive a test that gave up
  // waiting for them.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<Server> server_;
  std::future<util::Error> serve_;
  int port_ = 0;
};

// Content-Length 16 is the 15 bytes of {"status":"ok"} plus the line feed. An HTTP/1.1 keep-alive
// answer carries no Connection header.
TEST_F(ServerTest, RoutesByPathForAnyMethodOnOneConnection) {
  Start(DefaultMux());
  Client c(port_);
  c.Send(Get("/healthz"));
  Client::Reply r = c.Read();
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), "16");
  EXPECT_THAT(r.Header("Date"), HasSubstr(" GMT"));
  EXPECT_EQ(r.Header("Connection"), "");

  // The 3-byte body is read and dropped, so the next request on this connection parses from its
  // first byte.
  c.Send("POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.Read().body, "{\"status\":\"ok\"}\n");

  struct Case {
    std::string request, body;
  } cases[] = {
      {"DELETE /x?q=1 HTTP/1.1\r\nHost: t\r\n\r\n", "DELETE /x /x?q=1"},
      {"PUT /healthz/ HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi",
       "PUT /healthz/ /healthz/"},
      {"GET /a%2Fb HTTP/1.1\r\nHost: t\r\n\r\n", "GET /a/b /a%2Fb"},
      {"GET http://host:1/abs?x HTTP/1.1\r\nHost: t\r\n\r\n", "GET /abs http://host:1/abs?x"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST / /"},
  };
  // These cases fall through to "/". The query is cut from the path, "/healthz/" does not match
  // the exact "/healthz", %2F is decoded in path but not in target, an absolute-form target yields
  // the path "/abs", and a chunked body is drained. A handler that sets no Content-Type gets
  // text/plain.
  for (const auto& tc : cases) {
    c.Send(tc.request);
    r = c.Read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << tc.request;
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, NotFoundWithoutCatchAll) {
  auto mux = std::make_shared<Mux>();
  ASSERT_FALSE(mux->Handle("/healthz", [](const Request&, Response& rsp) { rsp.body = "ok"; }));
  Start(mux);
  Client c(port_);
  // Without a "/" route, every path other than the exact "/healthz" gets Go's 404 text, trailing
  // slash included.
  for (const char* path : {"/", "/healthz/", "/metrics"}) {
    c.Send(Get(path));
    Client::Reply r = c.Read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found") << path;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(ServerTest, KeepAliveAndCloseSemantics) {
  Start(DefaultMux());
  {  // HTTP/1.0 closes after the answer unless asked to keep the connection.
    Client c(port_);
    // No Host header is needed in HTTP/1.0. The server closes after the answer and adds no
    // Connection header.
    c.Send("GET /healthz HTTP/1.0\r\n\r\n");
    Client::Reply r = c.Read();
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.Header("Connection"), "");
    EXPECT_TRUE(c.AtEOF());
  }
  {
    Client c(port_);
    // The keep-alive request is answered with "Connection: keep-alive". The next HTTP/1.0 request
    // does not ask for it, so its answer ends the connection.
    c.Send("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.Read().Header("Connection"), "keep-alive");
    c.Send("GET /healthz HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.Read().status_line, "HTTP/1.0 200 OK");
    EXPECT_TRUE(c.AtEOF());
  }
  {
    Client c(port_);
    c.Send(Get("/healthz", "Connection: close\r\n"));
    EXPECT_EQ(c.Read().Header("Connection"), "close");
    EXPECT_TRUE(c.AtEOF());
  }
  {  // HEAD: the length of the body that GET would get, and no body; two
     // pipelined requests in one write get two answers in order.
    Client c(port_);
    // head=true reads only the status and headers. Content-Length 16 is what GET /healthz would
    // send, and the next Read finds the pipelined answer with no body bytes before it.
    c.Send("HEAD /healthz HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/pipelined"));
    Client::Reply r = c.Read(/*head=*/true);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Header("Content-Length"), "16");
    EXPECT_EQ(c.Read().body, "GET /pipelined /pipelined");
  }
}

TEST_F(ServerTest, HeaderLimits) {
  Start(DefaultMux());
  {  // One header of 70 KiB is fine: it is far below the total limit.
    Client c(port_);
    // 70 * 1024 = 71680 bytes, well below the 1 MiB default header_limit.
    std::string big(70 * 1024, 'a');
    c.Send(Get("/healthz", "X-Big: " + big + "\r\n"));
    EXPECT_EQ(c.Read().status_line, "HTTP/1.1 200 OK");
  }
  {  // More than 1 MiB of headers in all.
    Client c(port_);
    std::string extra;
    // 20 headers of 60000 bytes each are 1,200,000 bytes, more than 1 << 20 = 1048576.
    for (int i = 0; i < 20; i++)
      extra += "X-H" + std::to_string(i) + ": " + std::string(60000, 'b') + "\r\n";
    c.Send(Get("/healthz", extra));
    // ReadAll reads to EOF. The 431 answer has no Content-Length, its body has no line feed, and
    // it closes the connection.
    EXPECT_EQ(c.ReadAll(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "431 Request Header Fields Too Large");
  }
  ExpectHealthy();
}

TEST_F(ServerTest, MalformedRequestsGetGosAnswers) {
  Start(DefaultMux());
  // Go's bare form for a request it cannot read: the status text again as the body, no trailing
  // line feed, then a close.
  auto answer = [](const std::string& text) {
    return "HTTP/1.1 " + text +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  };
  struct Case {
    std::string request, text;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: t\r\nno colon here\r\n\r\n", "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request"},
      {"GET relative HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", "400 Bad Request"},
  };
  // The cases are a request line with no target or version, a header line without a colon, an
  // invalid percent escape, a target that is not rooted, a missing Host and an unsupported
  // version. Each uses a fresh connection, since every answer closes it.
  for (const auto& tc : cases) {
    Client c(port_);
    c.Send(tc.request);
    EXPECT_EQ(c.ReadAll(), answer(tc.text)) << tc.request;
  }
  // The server must still answer after the refused requests.
  ExpectHealthy();
}

TEST_F(ServerTest, ClientsThatVanish) {
  auto mux = DefaultMux();
  std::promise<util::Error> written;
  ASSERT_FALSE(mux->Handle("/huge", [&written](const Request&, Response& rsp) {
    // 64 << 20 bytes is 64 MiB, more than the socket buffers hold, so the write is still in
    // progress when the client aborts.
    rsp.body.assign(64 << 20, 'x');
    // The promise is set once by on_written, and the test waits for it below while `written` is
    // still in scope.
    rsp.on_written = [&written](const util::Error& err) { written.set_value(err); };
  }));
  Start(mux);
  {
    Client c(port_);
    c.Send(Get("/huge"));
    c.Read(/*head=*/true);  // the answer has begun
    c.Abort();
  }
  auto fut = written.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  // The failed write is reported in Go's form, beginning with "write tcp" and the local address.
  EXPECT_THAT(fut.get().Text(), StartsWith("write tcp 127.0.0.1:"));
  {  // gone halfway through the request line, and halfway through a body
    Client a(port_);
    // The first client leaves in the middle of the request line. The second declares 100 body
    // bytes, sends 3 and closes.
    a.Send("GET /heal");
    a.Abort();
    Client b(port_);
    b.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
    b.Close();
  }
  ExpectHealthy();
}

TEST_F(ServerTest, HandlerThatThrowsLosesOnlyItsConnection) {
  auto mux = DefaultMux();
  ASSERT_FALSE(
      mux->Handle("/throw", [](const Request&, Response&) { throw std::runtime_error("boom"); }));
  Start(mux);
  Client c(port_);
  c.Send(Get("/throw"));
  // A handler that throws gets no answer at all, not even a status line, and only its own
  // connection is closed.
  EXPECT_EQ(c.ReadAll(), "");
  ExpectHealthy();
}

TEST_F(ServerTest, BlockedScrapesDoNotDelayHealth) {
  // Options default to one I/O thread. The five held scrapes run on threads of their own, so the
  // health check still gets that I/O thread.
  Start(DefaultMux());  // one I/O thread
  std::vector<std::unique_ptr<Client>> scrapes;
  for (int i = 0; i < 5; i++) {
    scrapes.push_back(std::make_unique<Client>(port_));
    scrapes.back()->Send(Get("/metrics"));
  }
  ASSERT_TRUE(gate_->AwaitWaiting(5));
  ExpectHealthy();
  gate_->Open();
  for (auto& s : scrapes) EXPECT_EQ(s->Read().body, "metrics");
}

TEST_F(ServerTest, SeveralIOThreadsServeConcurrentClients) {
  Options options;
  options.io_threads = 2;
  Start(DefaultMux(), options);
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  // 4 clients × 50 requests = 200 answers, each checked against the echo of its own path.
  for (int i = 0; i < 4; i++) {
    clients.emplace_back([&, i] {
      Client c(port_);
      for (int j = 0; j < 50; j++) {
        c.Send(Get("/c" + std::to_string(i)));
        ok += c.Read().body == "GET /c" + std::to_string(i) + " /c" + std::to_string(i);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 200);
}

TEST_F(ServerTest, ShutdownClosesIdleConnections) {
  Start(DefaultMux());
  Client idle(port_);
  idle.Send(Get("/healthz"));
  ASSERT_EQ(idle.Read().status_line, "HTTP/1.1 200 OK");
  // This client never sends a request, so it is idle from its accept, like the one already
  // answered.
  Client fresh(port_);  // connected, never sent anything
  EXPECT_FALSE(server_->Shutdown(std::chrono::seconds(5)));
  EXPECT_TRUE(idle.AtEOF());
  EXPECT_TRUE(fresh.AtEOF());
  util::Error served = serve_.get();
  EXPECT_TRUE(Server::IsServerClosed(served));
  EXPECT_EQ(served.Text(), "http: Server closed");
  // Shutdown closed the listener too, so a new connection is refused.
  EXPECT_FALSE(Client(port_).connected());
}

TEST_F(ServerTest, ShutdownWaitsForRequestInProgress) {
  Start(DefaultMux());
  Client c(port_);
  c.Send(Get("/metrics"));
  ASSERT_TRUE(gate_->AwaitWaiting(1));
  // Shutdown runs on its own thread because it blocks until the held /metrics handler finishes.
  auto shutdown = std::async(std::launch::async, [this] { return server_->Shutdown(10s); });
  EXPECT_TRUE(Server::IsServerClosed(serve_.get()));  // Serve ends at once
  // After 50 ms Shutdown is still waiting, which shows it waits for the request in progress.
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  gate_->Open();
  EXPECT_FALSE(shutdown.get());
  Client::Reply r = c.Read();
  EXPECT_EQ(r.body, "metrics");
  // An answer given during shutdown carries "Connection: close", and the connection ends after it.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.AtEOF());
}

TEST_F(ServerTest, ShutdownGivesUpAfterLimit) {
  auto probe = std::make_shared<CtxProbe>();
  auto mux = DefaultMux();
  ASSERT_FALSE(mux->Handle("/wait", CtxProbe::MakeHandler(probe), /*blocking=*/true));
  Start(mux);
  Client c(port_);
  c.Send(Get("/metrics"));
  ASSERT_TRUE(gate_->AwaitWaiting(1));
  Client w(port_);
  w.Send(Get("/wait"));
  ASSERT_TRUE(probe->AwaitWaiting(1));
  // /metrics stays held past the 200 ms limit, so Shutdown gives up with Go's deadline text.
  EXPECT_EQ(server_->Shutdown(200ms).Text(), "context deadline exceeded");
  EXPECT_TRUE(probe->AwaitCancelled(1));  // the abandoned request is told
  gate_->Open();
  // serve_ was not taken yet, so it is taken next. With server_ reset, TearDown only opens the
  // gate.
  server_.reset();  // with the handler thread possibly still running
  serve_.get();
}

TEST_F(ServerTest, ClientThatLeavesCancelsItsRequest) {
  auto probe = std::make_shared<CtxProbe>();
  auto mux = DefaultMux();
  ASSERT_FALSE(mux->Handle("/wait", CtxProbe::MakeHandler(probe), /*blocking=*/true));
  Start(mux);
  // Closed, reset, or a body-less request's sender half-closed: the handler
  // sees its context done well before the gate would open.
  {
    Client c(port_);
    c.Send(Get("/wait"));
    ASSERT_TRUE(probe->AwaitWaiting(1));
    // Close, Abort and ShutdownWrite are the three ways to leave. The cumulative counts 1, 2 and 3
    // tell each request's cancellation apart.
    c.Close();
    EXPECT_TRUE(probe->AwaitCancelled(1));
  }
  {
    Client c(port_);
    c.Send(Get("/wait"));
    ASSERT_TRUE(probe->AwaitWaiting(2));
    c.Abort();
    EXPECT_TRUE(probe->AwaitCancelled(2));
  }
  {
    Client c(port_);
    c.Send(Get("/wait"));
    ASSERT_TRUE(probe->AwaitWaiting(3));
    c.ShutdownWrite();
    EXPECT_TRUE(probe->AwaitCancelled(3));
    // After a half-close the server still writes the answer, marks it "Connection: close", then
    // ends the connection.
    Client::Reply r = c.Read();  // the answer still goes out, then the close
    EXPECT_EQ(r.body, "cancelled");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.AtEOF());
  }
  ExpectHealthy();
}

TEST_F(ServerTest, ClientThatStaysKeepsItsRequestAndPipeline) {
  auto probe = std::make_shared<CtxProbe>();
  auto mux = DefaultMux();
  ASSERT_FALSE(mux->Handle("/wait", CtxProbe::MakeHandler(probe), /*blocking=*/true));
  Start(mux);
  Client c(port_);
  c.Send(Get("/wait"));
  ASSERT_TRUE(probe->AwaitWaiting(1));
  // The next requests arrive while the handler runs, one of them split.
  c.Send(Get("/second") + "GET /thi");
  std::this_thread::sleep_for(50ms);
  c.Send("rd HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  probe->Open();
  Client::Reply r = c.Read();
  EXPECT_EQ(r.body, "done");
  // The pipelined bytes did not end keep-alive, and the answers come back in request order.
  EXPECT_EQ(r.Header("Connection"), "");
  EXPECT_EQ(c.Read().body, "GET /second /second");
  EXPECT_EQ(c.Read().body, "GET /third /third");
  c.Send(Get("/fourth"));  // still kept alive
  EXPECT_EQ(c.Read().body, "GET /fourth /fourth");
  // Pipelined requests and then the end of the sending half: all answered.
  Client p(port_);
  // The probe is already open, so /wait answers at once. Both requests were sent before the
  // half-close and both are answered before EOF.
  p.Send(Get("/wait") + Get("/after"));
  p.ShutdownWrite();
  EXPECT_EQ(p.Read().body, "done");
  EXPECT_EQ(p.Read().body, "GET /after /after");
  EXPECT_TRUE(p.AtEOF());
  std::lock_guard<std::mutex> lock(probe->mu);
  // None of the requests in this test had its context done.
  EXPECT_EQ(probe->cancelled, 0);
}

TEST_F(ServerTest, BodiesAreDroppedAndLargeOnesCloseTheConnection) {
  Start(DefaultMux());
  std::string chunked_big;
  // 80 chunks of 0x1000 = 4096 bytes make 327680 body bytes, more than the 262144-byte (256 KiB)
  // drain limit.
  for (int i = 0; i < 80; i++) chunked_big += "1000\r\n" + std::string(4096, 'b') + "\r\n";
  struct Case {
    std::string name, request;
    bool keeps;
  } cases[] = {
      {"small body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", true},
      {"body just under the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 262143\r\n\r\n" + std::string(262143, 'a'),
       true},
      {"small chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       true},
      // Answered at once, without waiting for a body that is never read.
      {"declared 8 MiB, none sent", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 8388608\r\n\r\n",
       false},
      {"chunked over 256 KiB",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_big, false},
      {"expects 100-continue",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n"
       "Expect: 100-continue\r\n\r\n",
       false},
  };
  // Every case is routed to "/" and answered 200. Only the drain decides whether the connection
  // stays open. 262143 is one byte under 256 KiB, so it is drained and the connection kept. An 8
  // MiB declared body, the large chunked body and an Expect: 100-continue request each end the
  // connection after the answer.
  for (const auto& tc : cases) {
    Client c(port_);
    c.Send(tc.request);
    Client::Reply r = c.Read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << tc.name;
    EXPECT_EQ(r.body, "POST / /") << tc.name;
    if (tc.keeps) {
      EXPECT_EQ(r.Header("Connection"), "") << tc.name;
      c.Send(Get("/next"));
      EXPECT_EQ(c.Read().body, "GET /next /next") << tc.name;
    } else {
      // A connection that could not drain the body ends after the answer, so no leftover body
      // bytes are read as a request.
      EXPECT_EQ(r.Header("Connection"), "close") << tc.name;
      EXPECT_TRUE(c.AtEOF()) << tc.name;
    }
  }
}

TEST_F(ServerTest, FramingThatCannotBeTrustedIsRefused) {
  Start(DefaultMux());
  auto answer = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
  };
  // Each refused case is followed by a complete second request. The expected output is one answer
  // and then EOF, so that second request must never be answered.
  const std::string smuggled = Get("/smuggled");
  const std::string te501 = answer("501 Not Implemented", "Unsupported transfer encoding");
  const std::string bad = answer("400 Bad Request", "400 Bad Request");
  struct Case {
    std::string request, want;
  } cases[] = {
      // Read as having no body, these would answer the body as a request.
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, te501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, te501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       te501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       te501},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, bad},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       answer("400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers")},
      // A chunk line that never ends is not buffered without a bound.
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(64 * 1024, 'x'),
       bad},
  };
  // ReadAll reads until EOF, so the comparison also proves that the connection closed after the
  // single answer.
  for (const auto& tc : cases) {
    Client c(port_);
    c.Send(tc.request);
    EXPECT_EQ(c.ReadAll(), tc.want) << tc.request.substr(0, 120);
  }
  ExpectHealthy();
}

// Collects what the server logs on standard error while it lives.
class LogLines {
 public:
  // The server logs from its I/O threads, so appends take mu_. The destructor passes an empty
  // function to give the output back.
  LogLines() {
    util::stdlog::SetOutputForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { util::stdlog::SetOutputForTesting({}); }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ServerTest, AtTheCapTheConnectionIdleLongestMakesRoom) {
  // Declared before Start so it captures every line logged during the test body.
  LogLines log;
  Options options;
  options.max_connections = 2;
  Start(DefaultMux(), options);
  // The dribbler came first and keeps sending a little: bytes do not make a
  // connection younger, only a finished request does.
  Client dribbler(port_);
  // The dribbler's request line is left unfinished, so the connection has no finished request and
  // stays idle from its accept.
  dribbler.Send("GET /healthz HTTP/1.1\r\n");
  Client served(port_);
  served.Send(Get("/healthz"));
  ASSERT_EQ(served.Read().status_line, "HTTP/1.1 200 OK");
  dribbler.Send("Host: t\r\n");
  {
    // With 2 connections open and the cap at 2, this one makes room by closing the dribbler, which
    // has been idle longest. served finished a request later than the dribbler was accepted.
    Client newcomer(port_);
    newcomer.Send(Get("/healthz"));
    EXPECT_EQ(newcomer.Read().status_line, "HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(dribbler.AtEOF());
  served.Send(Get("/healthz"));
  EXPECT_EQ(served.Read().status_line, "HTTP/1.1 200 OK");

  // Requests in progress are never closed: with every connection busy a
  // new one is closed at once, and the busy ones get their answers.
  Client scrape(port_);
  // The newcomer has closed, so scrape and served are now the 2 connections, each with a request
  // held at the gate.
  scrape.Send(Get("/metrics"));
  ASSERT_TRUE(gate_->AwaitWaiting(1));
  served.Send(Get("/metrics"));
  ASSERT_TRUE(gate_->AwaitWaiting(2));
  Client over(port_);
  over.Send(Get("/healthz"));
  // Both open connections have a request in progress, so the new connection is closed at once.
  EXPECT_TRUE(over.AtEOF());
  gate_->Open();
  EXPECT_EQ(scrape.Read().body, "metrics");
  EXPECT_EQ(served.Read().body, "metrics");

  std::vector<std::string> lines = log.Get();
  ASSERT_GE(lines.size(), 1u);
  // The two log lines fall within the same second, so the second may be dropped by the
  // one-line-a-second rate limit.
  EXPECT_LE(lines.size(), 2u);  // one a second at most
  EXPECT_THAT(lines[0], HasSubstr("http: connection limit of 2 reached: closed 1 idle connection "
                                  "to make room"));
  if (lines.size() == 2) {
    EXPECT_THAT(lines[1], HasSubstr("reached: closed 1 new connection"));
  }
}

TEST_F(ServerTest, ManyIdleConnectionsAtTheCapNeverLockTheDoor) {
  Options options;
  options.max_connections = 16;
  options.io_threads = 2;  // the connection that makes room and the one closed on two threads
  Start(DefaultMux(), options);
  std::vector<std::unique_ptr<Client>> idle;
  // 64 connections against a cap of 16. Each newcomer over the cap closes the idle one oldest at
  // that moment.
  for (int i = 0; i < 64; i++) idle.push_back(std::make_unique<Client>(port_));
  // Each newcomer made room for itself: every health check is served at
  // its first try, and no more connections than the cap are left open.
  for (int i = 0; i < 8; i++) ExpectHealthy();
  auto open = [&] {
    int n = 0;
    for (auto& c : idle) {
      char byte;
      // recv with MSG_DONTWAIT fails when nothing is pending on an open socket, and returns 0 at
      // EOF, so closed connections do not count.
      n += recv(c->fd(), &byte, 1, MSG_DONTWAIT) < 0 ? 1 : 0;  // nothing yet: not closed
    }
    return n;
  };
  // Closes happen on the I/O threads after the accept, so the count is polled for up to 200 × 10
  // ms = 2 s.
  for (int i = 0; i < 200 && open() > 16; i++) std::this_thread::sleep_for(10ms);
  EXPECT_LE(open(), 16);
}

TEST_F(ServerTest, ServerSocketsAreCloseOnExec) {
  Start(DefaultMux());
  Client c(port_);
  c.Send(Get("/healthz"));
  ASSERT_EQ(c.Read().status_line, "HTTP/1.1 200 OK");
  int seen = 0;
  // Scans this process's descriptors for IPv4 sockets whose local port is the server's.
  // getsockname fails on anything that is not a socket, and the client's socket has some other
  // local port.
  DIR* dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (e->d_name[0] == '.' || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET || ntohs(sa.sin_port) != port_) {
      continue;
    }
    seen++;  // the listener or an accepted connection
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  closedir(dir);
  // Exactly the listener and the one accepted connection.
  EXPECT_EQ(seen, 2);
}

TEST_F(ServerTest, GateDecidesBeforeRoutingAndHeadersGoOnEveryAnswer) {
  auto mux = std::make_shared<Mux>();
  ASSERT_FALSE(mux->Handle("/healthz", [](const Request&, Response& rsp) { rsp.body = "ok"; }));
  ASSERT_FALSE(mux->Handle("/own", [](const Request&, Response& rsp) {
    rsp.Set("X-Frame-Options", "sameorigin");
    rsp.body = "own";
  }));
  ASSERT_FALSE(mux->Handle(
      "/metrics",
      [gate = gate_](const Request&, Response& rsp) {
        gate->Wait();
        rsp.body = "metrics";
      },
      /*blocking=*/true));
  std::atomic<int> asked{0};
  Options options;
  // Lets a request through from another thread, later, as a password check
  // does; refuses at once otherwise.
  options.gate = [&asked](const Request& req, GateDone done) {
    asked++;
    if (req.Header("X-Key") != "ok") {
      Response rsp;
      Error(rsp, "no", 401);
      return done(std::move(rsp));
    }
    std::thread([done = std::move(done)] {
      std::this_thread::sleep_for(5ms);
      done(std::nullopt);
    }).detach();
  };
  // Added to every answer unless the answer already has X-Frame-Options, as /own shows with
  // "sameorigin".
  options.headers = {{"X-Frame-Options", "deny"}};
  Start(mux, options);
  // Opened before any request, so /metrics answers at once.
  gate_->Open();

  struct Case {
    std::string path, key, status, body, frame;
  } cases[] = {
      {"/healthz", "", "HTTP/1.1 401 Unauthorized", "no\n", "deny"},
      {"/missing", "", "HTTP/1.1 401 Unauthorized", "no\n", "deny"},
      {"/healthz", "ok", "HTTP/1.1 200 OK", "ok", "deny"},
      {"/missing", "ok", "HTTP/1.1 404 Not Found", "404 page not found\n", "deny"},
      {"/own", "ok", "HTTP/1.1 200 OK", "own", "sameorigin"},
      {"/metrics", "ok", "HTTP/1.1 200 OK", "metrics", "deny"},
  };
  // Each request waits for its answer before the next is sent, and the 5 ms delayed verdicts still
  // line up with their requests.
  Client c(port_);  // all on one connection: a verdict given later keeps the order
  for (const auto& tc : cases) {
    c.Send(Get(tc.path, tc.key.empty() ? "" : "X-Key: " + tc.key + "\r\n"));
    Client::Reply r = c.Read();
    EXPECT_EQ(r.status_line, tc.status) << tc.path << " " << tc.key;
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.Header("X-Frame-Options"), tc.frame);
  }
  // 6 cases, 6 gate calls: the gate runs for 404s and refusals alike.
  EXPECT_EQ(asked, 6);
  // A request the server cannot read never reaches the gate.
  Client bad(port_);
  bad.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_THAT(bad.ReadAll(), StartsWith("HTTP/1.1 400 Bad Request"));
  EXPECT_EQ(asked, 6);
}

class TLSServerTest : public ServerTest {
 protected:
  void StartTLS(Options options = {}) {
    // Every connection gets this same context. The /big answer is 1 << 20 = 1048576 bytes plus
    // "end", 1048579 in all.
    auto ctx = testing::ServerContext(server_id_);
    options.tls = [ctx] { return ctx; };
    auto mux = DefaultMux();
    EXPECT_FALSE(mux->Handle("/big", [](const Request&, Response& rsp) {
      rsp.body.assign(1 << 20, 'x');
      rsp.body += "end";
    }));
    Start(mux, options);
  }
  std::string Healthz() {
    // A failed handshake comes back as text, not a test failure, so callers can match it with
    // StartsWith.
    testing::TLSClient c(port_, {&ca_});
    if (!c.ok()) return "handshake: " + c.error();
    c.Send(Get("/healthz"));
    return c.Read();
  }

  // Declared before server_id_, which is signed by ca_. Members are initialized in declaration
  // order, so this order is required.
  testing::Identity ca_ = testing::MakeIdentity("test CA");
  testing::Identity server_id_ = testing::MakeIdentity("localhost", &ca_);
};

TEST_F(TLSServerTest, ServesOverTLS) {
  StartTLS();
  gate_->Open();
  testing::TLSClient c(port_, {&ca_});
  ASSERT_TRUE(c.ok()) << c.error();
  c.Send(Get("/healthz"));
  EXPECT_THAT(c.Read(),
              AllOf(StartsWith("HTTP/1.1 200 OK\r\n"), EndsWith("{\"status\":\"ok\"}\n")));
  // Keep-alive, an answer far larger than a record, a blocking route (read
  // while its handler runs) and two requests in one record.
  c.Send(Get("/big"));
  // 1048576 + 3 = 1048579 bytes, far more than one TLS record can carry.
  std::string big = c.Read();
  EXPECT_THAT(big, HasSubstr("Content-Length: 1048579\r\n"));
  EXPECT_THAT(big, EndsWith(std::string(1000, 'x') + "end"));
  c.Send(Get("/metrics"));
  EXPECT_THAT(c.Read(), EndsWith("\r\n\r\nmetrics"));
  c.Send(Get("/a") + Get("/b"));
  // The two requests sent in one Send each get their own answer, in order.
  EXPECT_THAT(c.Read(), EndsWith("GET /a /a"));
  EXPECT_THAT(c.Read(), EndsWith("GET /b /b"));
  c.Send(Get("/healthz", "Connection: close\r\n"));
  EXPECT_THAT(c.Read(), HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(c.AtEOF());
}

TEST_F(TLSServerTest, ClientThatVanishesDuringAScrapeCostsOnlyItsConnection) {
  auto mux = DefaultMux();
  std::promise<util::Error> written;
  ASSERT_FALSE(mux->Handle(
      "/scrape",
      [gate = gate_, &written](const Request&, Response& rsp) {
        gate->Wait();
        rsp.body.assign(1 << 20, 'x');
        rsp.on_written = [&written](const util::Error& err) { written.set_value(err); };
      },
      /*blocking=*/true));
  Options options;
  auto ctx = testing::ServerContext(server_id_);
  options.tls = [ctx] { return ctx; };
  Start(mux, options);
  {
    testing::TLSClient c(port_, {&ca_});
    ASSERT_TRUE(c.ok()) << c.error();
    c.Send(Get("/scrape"));
    ASSERT_TRUE(gate_->AwaitWaiting(1));
    // The server reads the reset while the handler runs; the answer is
    // then written to a connection already known to be gone, which must
    // not raise SIGPIPE: its default action would end the process.
    signal(SIGPIPE, SIG_DFL);
    c.Abort();
  }
  // Gives the server time to read the reset before the handler answers.
  std::this_thread::sleep_for(50ms);
  gate_->Open();
  auto fut = written.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  // The failed write is reported to on_written as an error, and the process survives it.
  EXPECT_TRUE(fut.get());
  signal(SIGPIPE, SIG_IGN);
  EXPECT_THAT(Healthz(), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(TLSServerTest, PlainHTTPAndGarbageGetClearAnswers) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  // Captured directly rather than with LogLines; output is given back before the lines are read.
  util::stdlog::SetOutputForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.emplace_back(line);
  });
  StartTLS();
  {
    Client plain(port_);
    plain.Send(Get("/healthz"));
    // Plain HTTP on the TLS port gets an HTTP/1.0 answer in Go's exact wording, then a close.
    EXPECT_EQ(plain.ReadAll(),
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  }
  // None of these three byte strings is a handshake the server can finish. The only check is that
  // nothing resembling an HTTP answer comes back.
  for (std::string garbage : {std::string("\x01\x02\x03garbage", 10),
                              std::string("\x16\x03\x01\x00\x04\x99\x00\x00\x00", 9),
                              std::string("\x16\x03\x01\xff\xff") + std::string(70000, 'z')}) {
    Client c(port_);
    c.Send(garbage);
    EXPECT_EQ(c.ReadAll().find("HTTP"), std::string::npos);
  }
  EXPECT_THAT(Healthz(), StartsWith("HTTP/1.1 200 OK"));
  util::stdlog::SetOutputForTesting({});
  std::lock_guard<std::mutex> lock(lines_mu);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("http: TLS handshake error from 127.0.0.1:"));
}

TEST_F(TLSServerTest, StalledHandshakesHoldNoThreadAndShutdownEndsThem) {
  StartTLS();  // one I/O thread
  std::vector<std::unique_ptr<Client>> stalled;
  // The 60 connections split into three kinds by i % 3: silent, a few bytes sent, or a complete
  // hello followed by silence.
  for (int i = 0; i < 60; i++) {
    stalled.push_back(std::make_unique<Client>(port_));
    if (i % 3 == 1) stalled.back()->Send(std::string("\x16\x03\x01", 3));  // a record begun
    if (i % 3 == 2) {  // a whole hello, then silence in the middle of the handshake
      // A client built on memory BIOs: SSL_connect writes its first flight into `out` and stops to
      // wait for a reply. Only those bytes are sent on the socket; the SSL objects are freed
      // without ever touching it.
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(ctx);
      BIO* out = BIO_new(BIO_s_mem());
      SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
      SSL_connect(ssl);
      char* hello = nullptr;
      long n = BIO_get_mem_data(out, &hello);
      stalled.back()->Send(std::string(hello, static_cast<size_t>(n)));
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    }
  }
  // With one I/O thread and 60 stalled handshakes, a full TLS request is still served.
  EXPECT_THAT(Healthz(), StartsWith("HTTP/1.1 200 OK"));
  // Within its limit: stalled handshakes never end by themselves.
  EXPECT_FALSE(server_->Shutdown(5s));
  // Each ReadAll returns only once the server has closed that connection.
  for (auto& c : stalled) c->ReadAll();  // ends: the server closed them
}

TEST_F(TLSServerTest, HandshakesHaveADeadlineAndNothingElseDoes) {
  LogLines log;
  Options options;
  // The test sleeps past this limit below, so a finished handshake is shown to have no deadline
  // after it.
  options.handshake_timeout = 300ms;
  StartTLS(options);
  Client silent(port_);
  Client begun(port_);
  begun.Send(std::string("\x16\x03\x01", 3));
  testing::TLSClient done(port_, {&ca_});
  ASSERT_TRUE(done.ok()) << done.error();
  // Nothing is written to a connection that is closed when its handshake deadline passes.
  EXPECT_EQ(silent.ReadAll(), "");  // ends once the deadline closes it
  EXPECT_EQ(begun.ReadAll(), "");
  // A finished handshake has no time limit after it, as plain HTTP has none.
  std::this_thread::sleep_for(500ms);
  done.Send(Get("/healthz"));
  EXPECT_THAT(done.Read(), StartsWith("HTTP/1.1 200 OK"));
  bool logged = false;
  // Every line logged must name the 300 ms limit, and at least one must be a handshake-error line.
  for (const auto& line : log.Get()) {
    logged = logged || line.find("TLS handshake error from 127.0.0.1:") != std::string::npos;
    EXPECT_THAT(line, HasSubstr("handshake not done within 300ms"));
  }
  EXPECT_TRUE(logged);
}

TEST_F(ServerTest, PlainConnectionsHaveNoDeadline) {
  Options options;
  // The sleeps below run past this limit, so a plain connection would be closed if the limit
  // applied to it.
  options.handshake_timeout = 100ms;
  Start(DefaultMux(), options);
  Client silent(port_);
  Client half(port_);
  half.Send("GET /healthz HTTP/1.1\r\n");
  // 400 ms is four times the handshake timeout, yet both the half-sent and the silent connection
  // are still served.
  std::this_thread::sleep_for(400ms);
  half.Send("Host: t\r\n\r\n");
  EXPECT_EQ(half.Read().status_line, "HTTP/1.1 200 OK");
  silent.Send(Get("/healthz"));
  EXPECT_EQ(silent.Read().status_line, "HTTP/1.1 200 OK");
}

TEST_F(TLSServerTest, EachConnectionTakesTheContextOfItsTime) {
  auto second = testing::MakeIdentity("renewed", &ca_);
  // Owned by the callback: the server may still ask it (for the idle
  // connection that closes at the end) after this body has returned.
  auto contexts = std::make_shared<std::vector<std::shared_ptr<ssl_ctx_st>>>(
      std::vector<std::shared_ptr<ssl_ctx_st>>{testing::ServerContext(server_id_),
                                               testing::ServerContext(second), nullptr});
  auto next = std::make_shared<std::atomic<size_t>>(0);
  Options options;
  // Successive calls return the first context, then the second, then nullptr from the third call
  // on, because the index is capped at 2. The callback holds both shared_ptrs, so the data
  // outlives this test body.
  options.tls = [contexts, next] { return (*contexts)[std::min<size_t>((*next)++, 2)]; };
  Start(DefaultMux(), options);
  Client idle(port_);  // connected but silent: asks for no context
  testing::TLSClient first(port_, {&ca_});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.PeerCN(), "localhost");
  testing::TLSClient renewed(port_, {&ca_});
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  EXPECT_EQ(renewed.PeerCN(), "renewed");
  // The first connection's handshake finished on the older context, and it keeps serving after the
  // context changes.
  first.Send(Get("/healthz"));  // the older connection keeps its context
  EXPECT_THAT(first.Read(), StartsWith("HTTP/1.1 200 OK"));
  testing::TLSClient refused(port_, {&ca_});
  EXPECT_FALSE(refused.ok());
  // Exactly three calls, one per TLS client. The silent plain connection never asked for a
  // context.
  EXPECT_EQ(*next, 3u);
}

TEST(ServerLifecycleTest, ShutdownBeforeListen) {
  Server server("127.0.0.1:0", std::make_shared<Mux>());
  // Shutdown before Listen returns no error, and it makes the later ListenAndServe return
  // ErrServerClosed.
  EXPECT_FALSE(server.Shutdown(1s));
  util::Error err = server.ListenAndServe();
  EXPECT_TRUE(Server::IsServerClosed(err)) << err.Text();
  // Only the closed-server error matches: neither an empty error nor another one does.
  EXPECT_FALSE(Server::IsServerClosed(util::Error()));
  EXPECT_FALSE(Server::IsServerClosed(util::Error::New("other")));
}

TEST(ServerLifecycleTest, ShutdownBetweenListenAndServe) {
  Server server("127.0.0.1:0", std::make_shared<Mux>());
  ASSERT_FALSE(server.Listen());
  int port = PortOf(server.Addr());
  // Shutdown after Listen closes the listener, so Serve returns ErrServerClosed at once and the
  // port refuses connections.
  EXPECT_FALSE(server.Shutdown(1s));
  EXPECT_TRUE(Server::IsServerClosed(server.Serve()));
  EXPECT_FALSE(Client(port).connected());
}

TEST(ListenTest, ErrorsReadAsGos) {
  struct Case {
    std::string address, want;
  } cases[] = {
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address"},
      {"[::1]8080", "listen tcp: address [::1]8080: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"203.0.113.1:8080", "listen tcp 203.0.113.1:8080: bind: cannot assign requested address"},
  };
  for (const auto& tc : cases) {
    Server server(tc.address, std::make_shared<Mux>());
    EXPECT_EQ(server.ListenAndServe().Text(), tc.want);
  }
  Server unknown("nosuchhost.invalid:8080", std::make_shared<Mux>());
  // Names under ".invalid" never resolve. The text after the name depends on the resolver, so only
  // the prefix is checked.
  EXPECT_THAT(unknown.ListenAndServe().Text(), StartsWith("listen tcp: lookup nosuchhost.invalid"));
}

TEST(ListenTest, PortInUse) {
  Server first("127.0.0.1:0", std::make_shared<Mux>());
  ASSERT_FALSE(first.Listen());
  std::string addr = first.Addr();
  // Binds the exact address that `first` holds, so bind fails with the address-in-use error.
  Server second(addr, std::make_shared<Mux>());
  EXPECT_EQ(second.ListenAndServe().Text(),
            "listen tcp " + addr + ": bind: address already in use");
}

TEST(ListenTest, AddressForms) {
  struct Case {
    std::string address, bound_prefix;
  } cases[] = {
      {"localhost:0", "127.0.0.1:"},
      {"[::1]:0", "[::1]:"},
      {":0", "[::]:"},
      {"127.0.0.1:", "127.0.0.1:"},
  };
  for (const auto& tc : cases) {
    Server server(tc.address, std::make_shared<Mux>());
    util::Error err = server.Listen();
    ASSERT_FALSE(err) << tc.address << ": " << err.Text();
    EXPECT_THAT(server.Addr(), StartsWith(tc.bound_prefix));
    EXPECT_NE(PortOf(server.Addr()), 0);
  }
}

}  // namespace
}  // namespace http
