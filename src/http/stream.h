// The byte stream of one connection: the TCP socket itself, or TLS over it.
// Internal to the HTTP layer; only session.cpp uses it.
//
// TLS is driven by OpenSSL straight on the socket's descriptor, with Asio
// only waiting for the socket to turn readable or writable. Asio's
// ssl::stream keeps two record-sized buffers of its own and an OpenSSL BIO
// pair per stream, about 50 KiB per connection before any byte moves (100
// MiB for 2,000 connections); here an idle TLS connection keeps only
// OpenSSL's session state, since its record buffers are released whenever
// they are empty.
#ifndef CORVANE_HTTP_STREAM_H_
#define CORVANE_HTTP_STREAM_H_

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

struct ssl_st;
struct ssl_ctx_st;

namespace http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

class Stream {
 public:
  using ReadHandler = std::function<void(const error_code&, size_t)>;
  using WriteHandler = std::function<void(const error_code&)>;

  explicit Stream(tcp::socket socket) : socket_(std::move(socket)) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  tcp::socket& socket() { return socket_; }

  // What OpenSSL's side of the socket knows of it.
  struct SocketState {
    int fd = -1;
    bool eof = false;
  };
  bool tls() const { return ssl_ != nullptr; }

  // The caller keeps whatever it hands to an operation (buffers, and itself
  // through the handler) alive until the handler runs. Handlers never run
  // inside the call that starts the operation. One read and one write at
  // most at a time, and never both at once on a TLS stream.

  // Waits until a read would find data (or the end of the stream) without
  // holding a buffer meanwhile.
  template <class Handler>
  void WaitReadable(Handler&& h) {
    if (!ssl_) return socket_.async_wait(tcp::socket::wait_read, std::forward<Handler>(h));
    TLSWaitReadable(std::forward<Handler>(h));
  }

  template <class Handler>
  void ReadSome(char* data, size_t size, Handler&& h) {
    if (!ssl_) return socket_.async_read_some(net::buffer(data, size), std::forward<Handler>(h));
    TLSRead(data, size, ReadHandler(std::forward<Handler>(h)));
  }

  // Writes both buffers whole.
  template <class Handler>
  void Write(std::array<net::const_buffer, 2> bufs, Handler&& h) {
    if (!ssl_) {
      return net::async_write(
          socket_, bufs,
          [h = std::forward<Handler>(h)](const error_code& ec, size_t) mutable { h(ec); });
    }
    TLSWrite(bufs, WriteHandler(std::forward<Handler>(h)));
  }

  // Reads the bytes under TLS, undecrypted: for draining a connection that
  // is closing.
  template <class Handler>
  void RawReadSome(char* data, size_t size, Handler&& h) {
    socket_.async_read_some(net::buffer(data, size), std::forward<Handler>(h));
  }

  // Starts TLS as the server side with `ctx`; then Handshake. False (and
  // the reason) when OpenSSL cannot make the connection's state.
  bool StartTLS(const std::shared_ptr<ssl_ctx_st>& ctx, std::string* why);
  // The handler gets no error once the handshake is done; on failure, the
  // error and OpenSSL's reason in words.
  void Handshake(std::function<void(const error_code&, const std::string& why)> h);

  // Ends the sending side: TLS's close_notify first when the session is
  // sound, then the TCP half-close.
  void ShutdownSend();
  // Ends pending operations (their handlers get operation_aborted).
  void Cancel();
  // Says goodbye as ShutdownSend does, then closes the socket. No TLS call
  // is made after this: the descriptor's number may be taken by the next
  // connection.
  void Close();

 private:
  template <class Handler>
  void TLSWaitReadable(Handler&& h);
  void TLSRead(char* data, size_t size, ReadHandler h);
  void TLSWrite(std::array<net::const_buffer, 2> bufs, WriteHandler h);
  void WriteStep(WriteHandler h);
  // Waits for what OpenSSL asked for (SSL_ERROR_WANT_READ or _WRITE), then
  // runs `retry`; on a wait error runs `fail` with it.
  void Await(int want, std::function<void()> retry, std::function<void(const error_code&)> fail);
  // The error for an SSL call's failure `err` (SSL_get_error), marking the
  // session broken where TLS forbids a close_notify after it.
  error_code Failure(int err, std::string* why = nullptr);
  error_code Describe(int err, std::string* why);
  void Post(std::function<void()> f);
  void SayGoodbye();

  tcp::socket socket_;
  // Held while ssl_ lives: what the context's callbacks use stays with it.
  std::shared_ptr<ssl_ctx_st> ctx_;
  ssl_st* ssl_ = nullptr;
  SocketState sock_;
  bool closed_ = false;
  bool broken_ = false;  // a fatal TLS error: no close_notify may follow
  bool handshaken_ = false;
  bool said_goodbye_ = false;
  // The write in progress.
  std::array<net::const_buffer, 2> out_;
  size_t out_index_ = 0;
  std::string joined_;  // small answers go out as one record
};

bool HasPendingTLS(ssl_st* ssl);

template <class Handler>
void Stream::TLSWaitReadable(Handler&& h) {
  if (HasPendingTLS(ssl_)) {  // decrypted or buffered bytes that no wait would report
    auto f = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
    return Post([f] { (*f)(error_code()); });
  }
  socket_.async_wait(tcp::socket::wait_read, std::forward<Handler>(h));
}

}  // namespace http

#endif  // CORVANE_HTTP_STREAM_H_
