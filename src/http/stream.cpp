/*
 * Drives OpenSSL directly on the connection's socket through a small BIO whose read and write
 * callbacks call recv and send on the descriptor held in the Stream's SocketState. Each TLS
 * operation (handshake, read, write) tries its OpenSSL call at once. When OpenSSL asks for the
 * socket to become readable or writable, Await parks on an Asio wait and re-enters the same
 * method. Any other result is posted, so a handler never runs inside the call that started it.
 * Failures pass through Failure, which turns the SSL error into an error_code and empties the
 * thread's OpenSSL error queue.
 */
#include "http/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>

namespace http {

namespace {

// Answers up to this size are copied into one buffer, so that head and body
// travel in one TLS record.
constexpr size_t kJoinLimit = 16 * 1024;

// Prefers the short reason text; when OpenSSL has none for the code, the full formatted error line
// is used instead, cut to the 256-byte buffer.
std::string ReasonOf(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// OpenSSL's own socket BIO writes with write(2), and a peer that has reset
// the connection would then end the process with SIGPIPE; this one sends
// with MSG_NOSIGNAL. Its data is the Stream's SocketState.
int BioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* st = static_cast<Stream::SocketState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(st->fd, data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  // A would-block or interrupted send is marked retryable, so SSL_get_error reports
  // SSL_ERROR_WANT_WRITE and the caller waits. Any other errno sets no retry flag and comes back
  // as SSL_ERROR_SYSCALL with errno still set, which Describe then reads.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

int BioRead(BIO* b, char* data, size_t len, size_t* got) {
  auto* st = static_cast<Stream::SocketState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(st->fd, data, len, 0);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return 1;
  }
  // recv returning zero means the peer closed its side; eof is recorded so that BIO_CTRL_EOF can
  // report it.
  if (n == 0) {
    st->eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(b);
  }
  return 0;
}

// Flush always succeeds, since send writes straight to the socket; every other control command
// answers zero.
long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<Stream::SocketState*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
      return 0;
  }
}

// Marks the BIO ready at once; its data pointer is set later by StartTLS, and the BIO never closes
// the descriptor.
int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Made once, on first use, and kept for the life of the process.
const BIO_METHOD* SocketMethod() {
  // The type combines a fresh index with the source/sink and descriptor flags; the method object
  // is never freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

bool HasPendingTLS(ssl_st* ssl) { return SSL_has_pending(ssl) == 1; }

Stream::~Stream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void Stream::Post(std::function<void()> f) { net::post(socket_.get_executor(), std::move(f)); }

// The error queue is emptied first, so a reason taken on failure belongs to this call.
bool Stream::StartTLS(const std::shared_ptr<ssl_ctx_st>& ctx, std::string* why) {
  ERR_clear_error();
  ctx_ = ctx;
  ssl_ = SSL_new(ctx.get());
  // BioRead and BioWrite use this copy of the descriptor, taken from the socket now.
  sock_.fd = socket_.native_handle();
  // The BIO is made only when SSL_new succeeded; either failure takes its reason from the error
  // queue.
  BIO* bio = ssl_ != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) {
    *why = ReasonOf(ERR_get_error());
    ERR_clear_error();
    // ssl_ is freed and reset, so tls() stays false and the destructor has nothing to free.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  BIO_set_data(bio, &sock_);
  SSL_set_bio(ssl_, bio, bio);  // one reference serves both ways
  // Record buffers are given back whenever they are empty (an idle
  // connection keeps none); writes may finish in parts, and a retried write
  // may come from a buffer that moved.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Server role: the first SSL_do_handshake waits for the client's hello.
  SSL_set_accept_state(ssl_);
  return true;
}

error_code Stream::Failure(int err, std::string* why) {
  error_code ec = Describe(err, why);
  ERR_clear_error();  // the thread's queue serves every connection on it
  return ec;
}

error_code Stream::Describe(int err, std::string* why) {
  switch (err) {
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      if (why) *why = "EOF";
      return net::error::eof;
    case SSL_ERROR_SYSCALL: {
      // SSL_ERROR_SYSCALL breaks the session. A queued OpenSSL error is reported first, then errno
      // from the BIO's failed send or recv. errno still zero (the callers clear it before each
      // call) means the socket ended with no alert.
      broken_ = true;
      unsigned long code = ERR_get_error();
      if (code != 0) {
        if (why) *why = ReasonOf(code);
        return error_code(static_cast<int>(code), net::error::get_ssl_category());
      }
      int e = errno;
      if (e == 0) {  // the connection ended without a close_notify
        if (why) *why = "EOF";
        return net::error::eof;
      }
      if (why) *why = std::strerror(e);
      return error_code(e, boost::system::system_category());
    }
    default: {
      // Any other error, such as SSL_ERROR_SSL, also breaks the session; with nothing queued, the
      // SSL_get_error value itself becomes the error number in the SSL category.
      broken_ = true;
      unsigned long code = ERR_get_error();
      if (why) *why = code != 0 ? ReasonOf(code) : "TLS error " + std::to_string(err);
      return error_code(code != 0 ? static_cast<int>(code) : err, net::error::get_ssl_category());
    }
  }
}

void Stream::Await(int want, std::function<void()> retry,
                   std::function<void(const error_code&)> fail) {
  auto what = want == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read;
  socket_.async_wait(
      what, [this, retry = std::move(retry), fail = std::move(fail)](const error_code& ec) {
        // closed_ is checked before ec, so a Close during the wait fails the operation as aborted
        // instead of retrying on an SSL object whose descriptor number may already be reused.
        if (closed_) return fail(net::error::operation_aborted);
        if (ec) return fail(ec);
        retry();
      });
}

void Stream::Handshake(std::function<void(const error_code&, const std::string&)> h) {
  if (closed_) {
    return Post([h] { h(net::error::operation_aborted, "closed"); });
  }
  // Clearing the queue and errno before the call lets Describe tell a bare end of stream (errno
  // still zero) from a socket error.
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    handshaken_ = true;
    return Post([h] { h(error_code(), std::string()); });
  }
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    return Await(
        err, [this, h] { Handshake(h); }, [h](const error_code& ec) { h(ec, ec.message()); });
  }
  std::string why;
  error_code ec = Failure(err, &why);
  Post([h, ec, why] { h(ec, why); });
}

void Stream::TLSRead(char* data, size_t size, ReadHandler h) {
  if (closed_) {
    return Post([h] { h(net::error::operation_aborted, 0); });
  }
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  int r = SSL_read_ex(ssl_, data, size, &got);
  if (r == 1) {
    return Post([h, got] { h(error_code(), got); });
  }
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    return Await(
        err, [this, data, size, h] { TLSRead(data, size, h); },
        [h](const error_code& ec) { h(ec, 0); });
  }
  error_code ec = Failure(err);
  Post([h, ec] { h(ec, 0); });
}

void Stream::TLSWrite(std::array<net::const_buffer, 2> bufs, WriteHandler h) {
  out_index_ = 0;
  // Example: a 300-byte head and a 2 KiB body are copied into joined_ and sent with one
  // SSL_write_ex; a 20 KiB body is written from the caller's two buffers in turn.
  if (bufs[0].size() + bufs[1].size() <= kJoinLimit) {
    joined_.assign(static_cast<const char*>(bufs[0].data()), bufs[0].size());
    joined_.append(static_cast<const char*>(bufs[1].data()), bufs[1].size());
    out_ = {net::buffer(joined_), net::const_buffer()};
  } else {
    out_ = bufs;
  }
  WriteStep(std::move(h));
}

void Stream::WriteStep(WriteHandler h) {
  for (;;) {
    if (closed_) {
      return Post([h] { h(net::error::operation_aborted); });
    }
    while (out_index_ < out_.size() && out_[out_index_].size() == 0) out_index_++;
    if (out_index_ == out_.size()) {
      // Assigning a fresh string gives joined_'s memory back once the write is done.
      joined_ = std::string();
      return Post([h] { h(error_code()); });
    }
    const net::const_buffer& b = out_[out_index_];
    ERR_clear_error();
    errno = 0;
    size_t written = 0;
    int r = SSL_write_ex(ssl_, b.data(), b.size(), &written);
    if (r == 1) {
      // Partial writes are enabled, so written may be less than the buffer; advancing past the
      // sent bytes and looping sends the rest.
      out_[out_index_] += written;
      continue;
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Retried with the same bytes, as OpenSSL requires.
      return Await(
          err, [this, h] { WriteStep(h); }, [h](const error_code& ec) { h(ec); });
    }
    error_code ec = Failure(err);
    joined_ = std::string();
    return Post([h, ec] { h(ec); });
  }
}

void Stream::SayGoodbye() {
  // No close_notify is sent without TLS, a second time, before the handshake has finished, after a
  // fatal error, or once the stream is closed.
  if (ssl_ == nullptr || said_goodbye_ || !handshaken_ || broken_ || closed_) return;
  said_goodbye_ = true;
  // One try, never waited for: the alert goes out if the socket has room.
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void Stream::ShutdownSend() {
  SayGoodbye();
  error_code ignored;
  // A failed half-close is ignored; the socket's state is left to Close.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void Stream::Cancel() {
  error_code ignored;
  socket_.cancel(ignored);
}

void Stream::Close() {
  if (closed_) return;
  SayGoodbye();
  // closed_ is set only after SayGoodbye, which returns at once when closed_ is already true;
  // waits still pending then end as aborted.
  closed_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace http
