#include "webconfig/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "util/stdlog.h"
#include "util/strings.h"

namespace webconfig {

namespace {

// No Authorization header a real client sends comes near this; a longer one
// is refused without being decoded.
constexpr size_t kMaxHeader = 4096;

// Workers run below the rest of the service, so that a flood of wrong
// passwords slows their own checks and not the I/O threads.
constexpr int kWorkerNice = 10;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are skipped, as Go's decoder
// does.
bool DecodeBase64(std::string_view in, std::string* out) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        pad++;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    unsigned n =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out->push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

bool Matches(const std::string& password, const std::string& hash, crypt_data* data) {
  if (password.find('\0') != std::string::npos) return false;
  const char* got = crypt_r(password.c_str(), hash.c_str(), data);
  bool ok = got != nullptr && std::strlen(got) == hash.size() &&
            CRYPTO_memcmp(got, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data, sizeof *data);
  return ok;
}

void Sha256(std::string_view s, unsigned char out[32]) {
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
}

}  // namespace

bool ParseBasicAuth(std::string_view header, std::string* user, std::string* password) {
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() > kMaxHeader || header.size() < kPrefix.size() ||
      !util::EqualFoldASCII(header.substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  std::string decoded;
  if (!DecodeBase64(header.substr(kPrefix.size()), &decoded)) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return false;
  }
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return true;
}

bool BcryptMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  return Matches(password, hash, data.get());
}

Authenticator::Authenticator(std::vector<std::pair<std::string, std::string>> users, Limits limits)
    : limits_(limits) {
  for (auto& [name, hash] : users) {
    User u;
    u.name = std::move(name);
    u.hash = std::move(hash);
    Sha256(u.name, u.name_digest);
    users_.push_back(std::move(u));
  }
  if (RAND_bytes(secret_, sizeof secret_) != 1) {
    // Without a random key the remembered hashes would be plain SHA-256 of
    // the passwords; better to remember nothing.
    util::stdlog::Print("webconfig: no random key for the password cache; it stays off");
    cache_off_ = true;
  }
  int n = limits_.workers > 0 ? limits_.workers : 1;
  for (int i = 0; i < n; i++) workers_.emplace_back([this] { Work(); });
}

Authenticator::~Authenticator() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  std::deque<Job> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(queue_);
  }
  for (auto& job : left) {
    OPENSSL_cleanse(job.password.data(), job.password.size());
    job.done(Verdict::kBusy);
  }
  OPENSSL_cleanse(secret_, sizeof secret_);
}

std::string Authenticator::KeyOf(const std::string& user, const std::string& password) const {
  std::string input;
  uint64_t n = user.size();
  for (int i = 0; i < 8; i++) input += static_cast<char>((n >> (8 * i)) & 0xFF);
  input += user;
  input += password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_, sizeof secret_, reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), md, &len);
  OPENSSL_cleanse(input.data(), input.size());
  return std::string(reinterpret_cast<const char*>(md), len);
}

void Authenticator::Check(std::string_view authorization, std::function<void(Verdict)> done) {
  std::string user, password;
  if (users_.empty() || !ParseBasicAuth(authorization, &user, &password)) {
    return done(Verdict::kDenied);
  }
  std::string key = cache_off_ ? std::string() : KeyOf(user, password);

  // Every configured name is compared, through digests of equal length, so
  // that the time taken tells nothing of which names exist.
  unsigned char digest[32];
  Sha256(user, digest);
  size_t index = 0;
  bool known = false;
  for (size_t i = 0; i < users_.size(); i++) {
    bool same = CRYPTO_memcmp(digest, users_[i].name_digest, sizeof digest) == 0;
    index = same ? i : index;
    known = known || same;
  }

  std::unique_lock<std::mutex> lock(mu_);
  if (known && !cache_off_ && ok_.count(key) != 0) {
    lock.unlock();
    OPENSSL_cleanse(password.data(), password.size());
    return done(Verdict::kAllowed);
  }
  if (stopping_ || queue_.size() >= limits_.max_waiting) {
    lock.unlock();
    OPENSSL_cleanse(password.data(), password.size());
    return done(Verdict::kBusy);
  }
  // An unknown user costs a check against a real hash all the same, so
  // that its answer takes as long as a wrong password's.
  queue_.push_back(Job{std::move(password), index, known, std::move(key), std::move(done)});
  lock.unlock();
  cv_.notify_one();
}

size_t Authenticator::ChecksRun() {
  std::lock_guard<std::mutex> lock(mu_);
  return checks_;
}

void Authenticator::Work() {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
  auto data = std::make_unique<crypt_data>();
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    bool match = Matches(job.password, users_[job.user].hash, data.get());
    OPENSSL_cleanse(job.password.data(), job.password.size());
    bool allowed = match && job.known;
    {
      std::lock_guard<std::mutex> lock(mu_);
      checks_++;
      if (allowed && !cache_off_) {
        if (ok_.size() >= limits_.cache_entries) ok_.erase(ok_.begin());
        ok_.insert(job.key);
      }
    }
    job.done(allowed ? Verdict::kAllowed : Verdict::kDenied);
  }
}

}  // namespace webconfig
