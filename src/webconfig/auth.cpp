#include "webconfig/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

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

struct Authenticator::State {
  struct User {
    std::string name;
    std::string hash;
    unsigned char name_digest[32];
  };
  struct Job {
    std::string password;
    size_t user;  // index into users
    bool known;   // false: the user does not exist, the check runs for its time only
    std::string key;
    std::function<void(Verdict)> done;
  };

  std::string KeyOf(const std::string& user, const std::string& password) const;

  std::vector<User> users;
  Limits limits;
  unsigned char secret[32];  // keys the remembered pairs' hashes
  bool cache_off = false;    // no random key could be had

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;               // guarded by mu
  std::deque<Job> queue;               // guarded by mu
  std::unordered_set<std::string> ok;  // guarded by mu: keys of verified pairs
  size_t checks = 0;                   // guarded by mu

  ~State() { OPENSSL_cleanse(secret, sizeof secret); }
};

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
    : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.limits = limits;
  for (auto& [name, hash] : users) {
    State::User u;
    u.name = std::move(name);
    u.hash = std::move(hash);
    Sha256(u.name, u.name_digest);
    st.users.push_back(std::move(u));
  }
  if (RAND_bytes(st.secret, sizeof st.secret) != 1) {
    // Without a random key the remembered hashes would be plain SHA-256 of
    // the passwords; better to remember nothing.
    util::stdlog::Print("webconfig: no random key for the password cache; it stays off");
    st.cache_off = true;
  }
  int n = limits.workers > 0 ? limits.workers : 1;
  for (int i = 0; i < n; i++) workers_.emplace_back(Work, state_);
}

Authenticator::~Authenticator() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  for (auto& t : workers_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // it ends on its own once this verdict returns
    } else {
      t.join();
    }
  }
  std::deque<State::Job> left;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    left.swap(state_->queue);
  }
  for (auto& job : left) {
    OPENSSL_cleanse(job.password.data(), job.password.size());
    job.done(Verdict::kBusy);
  }
}

std::string Authenticator::State::KeyOf(const std::string& user,
                                        const std::string& password) const {
  std::string input;
  uint64_t n = user.size();
  for (int i = 0; i < 8; i++) input += static_cast<char>((n >> (8 * i)) & 0xFF);
  input += user;
  input += password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret, sizeof secret, reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), md, &len);
  OPENSSL_cleanse(input.data(), input.size());
  return std::string(reinterpret_cast<const char*>(md), len);
}

void Authenticator::Check(std::string_view authorization, std::function<void(Verdict)> done) {
  State& st = *state_;
  std::string user, password;
  if (st.users.empty() || !ParseBasicAuth(authorization, &user, &password)) {
    return done(Verdict::kDenied);
  }
  std::string key = st.cache_off ? std::string() : st.KeyOf(user, password);

  // Every configured name is compared, through digests of equal length, so
  // that the time taken tells nothing of which names exist.
  unsigned char digest[32];
  Sha256(user, digest);
  size_t index = 0;
  bool known = false;
  for (size_t i = 0; i < st.users.size(); i++) {
    bool same = CRYPTO_memcmp(digest, st.users[i].name_digest, sizeof digest) == 0;
    index = same ? i : index;
    known = known || same;
  }

  std::unique_lock<std::mutex> lock(st.mu);
  if (known && !st.cache_off && st.ok.count(key) != 0) {
    lock.unlock();
    OPENSSL_cleanse(password.data(), password.size());
    return done(Verdict::kAllowed);
  }
  if (st.stopping || st.queue.size() >= st.limits.max_waiting) {
    lock.unlock();
    OPENSSL_cleanse(password.data(), password.size());
    return done(Verdict::kBusy);
  }
  // An unknown user costs a check against a real hash all the same, so
  // that its answer takes as long as a wrong password's.
  st.queue.push_back(
      State::Job{std::move(password), index, known, std::move(key), std::move(done)});
  lock.unlock();
  st.cv.notify_one();
}

size_t Authenticator::ChecksRun() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->checks;
}

void Authenticator::Work(std::shared_ptr<State> state) {
  State& st = *state;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
  auto data = std::make_unique<crypt_data>();
  for (;;) {
    State::Job job;
    {
      std::unique_lock<std::mutex> lock(st.mu);
      st.cv.wait(lock, [&] { return st.stopping || !st.queue.empty(); });
      if (st.stopping) return;
      job = std::move(st.queue.front());
      st.queue.pop_front();
    }
    bool match = Matches(job.password, st.users[job.user].hash, data.get());
    OPENSSL_cleanse(job.password.data(), job.password.size());
    bool allowed = match && job.known;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      st.checks++;
      if (allowed && !st.cache_off) {
        if (st.ok.size() >= st.limits.cache_entries) st.ok.erase(st.ok.begin());
        st.ok.insert(job.key);
      }
    }
    // May drop the last reference to the Authenticator (see State).
    std::function<void(Verdict)> done = std::move(job.done);
    job = State::Job();
    done(allowed ? Verdict::kAllowed : Verdict::kDenied);
  }
}

}  // namespace webconfig
