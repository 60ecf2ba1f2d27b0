#include "webconfig/auth.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "util/duration.h"
#include "util/stdlog.h"
#include "util/strconv.h"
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

// Salt and hash of a password nobody has (random, thrown away); the cost is
// put in front at start (see UnknownUserHash).
constexpr std::string_view kUnknownUserTail =
    "sXrbHn.92lzSt8xbejfkLOXP6vXVL0gWn6XgOlcncToM.twb2rODe";

// The cost most hashes have, the lower on a tie, at most kSlowCost.
int UnknownUserCost(const std::vector<std::pair<std::string, std::string>>& users) {
  std::map<int, int> seen;
  for (const auto& u : users) seen[BcryptCost(u.second)]++;
  int cost = 10, most = 0;
  for (auto [c, n] : seen) {
    if (n > most) cost = c, most = n;
  }
  return std::min(cost, kSlowCost);
}

}  // namespace

struct Authenticator::State {
  struct User {
    std::string name;
    std::string hash;
    unsigned char name_digest[32];
  };
  // A request waiting for a verdict, and its connection.
  struct Waiter {
    uint64_t connection;
    std::function<void(Verdict)> done;
  };
  // One bcrypt check and every request waiting for its verdict.
  struct Job {
    std::string password;
    size_t user;  // index into users; unknown users: none
    bool known;   // false: the user does not exist, the check runs for its time only
    std::string key;
    std::vector<Waiter> waiters;
  };
  using JobPtr = std::shared_ptr<Job>;
  // The checks of one user name from one address, oldest first.
  struct Lane {
    std::string name;
    std::deque<JobPtr> jobs;
  };
  // The lanes of one address, in turn.
  struct Source {
    std::string address;
    std::list<Lane> lanes;
    std::unordered_map<std::string, std::list<Lane>::iterator> lane_of;
    size_t waiting = 0;  // checks in its lanes
  };
  // The addresses with checks waiting, in turn.
  struct Ring {
    std::list<Source> sources;
    std::unordered_map<std::string, std::list<Source>::iterator> source_of;
  };
  // Checks from connections without a wrong password so far, then from
  // known guessers.
  enum Tier { kFresh = 0, kGuesser = 1 };

  std::string KeyOf(const std::string& user, const std::string& password) const;
  // mu held: queues a check; answers dropped from a full queue go to *dropped.
  void Push(Tier tier, const std::string& address, const std::string& name, JobPtr job,
            std::vector<Waiter>* dropped);
  // mu held: the next check in turn; null when none waits.
  JobPtr Pop();
  // Takes the oldest check of lane `l` of address `s` out of `ring`.
  static JobPtr TakeFront(Ring& ring, std::list<Source>::iterator s, std::list<Lane>::iterator l,
                          bool served);
  // mu held: the oldest check of the busiest address's busiest lane, among
  // the guessers' if they have any.
  void DropOne(std::vector<Waiter>* dropped);
  // mu held.
  void RememberFailure(const std::string& key);
  void RememberGuesser(uint64_t connection);

  std::vector<User> users;
  std::string unknown_hash;
  Limits limits;
  unsigned char secret[32];  // keys the remembered pairs' hashes
  bool cache_off = false;    // no random key could be had

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  Ring rings[2];          // guarded by mu, by Tier
  size_t waiting = 0;     // guarded by mu: checks in both
  // Guarded by mu: checks waiting or running, by key, for identical pairs
  // to join.
  std::unordered_map<std::string, JobPtr> pending;
  std::unordered_set<std::string> ok;      // guarded by mu: keys of verified pairs
  std::unordered_set<std::string> failed;  // guarded by mu: keys of failed pairs
  std::deque<std::string> failed_order;    // guarded by mu: oldest first
  std::unordered_set<uint64_t> guessers;   // guarded by mu: connections
  std::deque<uint64_t> guessers_order;     // guarded by mu: oldest first
  size_t checks = 0;                       // guarded by mu

  ~State() { OPENSSL_cleanse(secret, sizeof secret); }
};

// The lane and the address leave the ring when they have nothing more,
// else go to the back of their turn when `served`.
Authenticator::State::JobPtr Authenticator::State::TakeFront(Ring& ring,
                                                             std::list<Source>::iterator s,
                                                             std::list<Lane>::iterator l,
                                                             bool served) {
  JobPtr job = std::move(l->jobs.front());
  l->jobs.pop_front();
  s->waiting--;
  if (l->jobs.empty()) {
    s->lane_of.erase(l->name);
    s->lanes.erase(l);
  } else if (served) {
    s->lanes.splice(s->lanes.end(), s->lanes, l);
  }
  if (s->lanes.empty()) {
    ring.source_of.erase(s->address);
    ring.sources.erase(s);
  } else if (served) {
    ring.sources.splice(ring.sources.end(), ring.sources, s);
  }
  return job;
}

void Authenticator::State::Push(Tier tier, const std::string& address, const std::string& name,
                                JobPtr job, std::vector<Waiter>* dropped) {
  // Room first, so that the newcomer is never the one dropped for itself.
  while (waiting >= std::max<size_t>(limits.max_waiting, 1)) DropOne(dropped);
  Ring& ring = rings[tier];
  auto s = ring.source_of.find(address);
  if (s == ring.source_of.end()) {
    ring.sources.push_back(Source{address, {}, {}, 0});
    s = ring.source_of.emplace(address, std::prev(ring.sources.end())).first;
  }
  Source& src = *s->second;
  auto l = src.lane_of.find(name);
  if (l == src.lane_of.end()) {
    src.lanes.push_back(Lane{name, {}});
    l = src.lane_of.emplace(name, std::prev(src.lanes.end())).first;
  }
  l->second->jobs.push_back(std::move(job));
  src.waiting++;
  waiting++;
}

Authenticator::State::JobPtr Authenticator::State::Pop() {
  for (Ring& ring : rings) {
    if (ring.sources.empty()) continue;
    auto s = ring.sources.begin();
    waiting--;
    return TakeFront(ring, s, s->lanes.begin(), /*served=*/true);
  }
  return nullptr;
}

void Authenticator::State::DropOne(std::vector<Waiter>* dropped) {
  Ring& ring = rings[kGuesser].sources.empty() ? rings[kFresh] : rings[kGuesser];
  auto s = std::max_element(ring.sources.begin(), ring.sources.end(),
                            [](const Source& a, const Source& b) { return a.waiting < b.waiting; });
  auto l = std::max_element(s->lanes.begin(), s->lanes.end(), [](const Lane& a, const Lane& b) {
    return a.jobs.size() < b.jobs.size();
  });
  waiting--;
  JobPtr job = TakeFront(ring, s, l, /*served=*/false);
  if (!job->key.empty()) pending.erase(job->key);
  OPENSSL_cleanse(job->password.data(), job->password.size());
  for (auto& w : job->waiters) dropped->push_back(std::move(w));
}

void Authenticator::State::RememberFailure(const std::string& key) {
  if (limits.failure_entries == 0 || !failed.insert(key).second) return;
  failed_order.push_back(key);
  if (failed_order.size() > limits.failure_entries) {
    failed.erase(failed_order.front());
    failed_order.pop_front();
  }
}

void Authenticator::State::RememberGuesser(uint64_t connection) {
  if (connection == 0 || limits.guessers == 0 || !guessers.insert(connection).second) return;
  guessers_order.push_back(connection);
  if (guessers_order.size() > limits.guessers) {
    guessers.erase(guessers_order.front());
    guessers_order.pop_front();
  }
}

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

int BcryptCost(std::string_view hash) {
  if (hash.size() < 7 || hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') {
    return 0;
  }
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

std::vector<std::string> SlowHashWarnings(
    const std::vector<std::pair<std::string, std::string>>& users) {
  std::vector<std::string> out;
  for (const auto& [name, hash] : users) {
    int cost = BcryptCost(hash);
    if (cost <= kSlowCost) continue;
    // 70 ms at cost 10 on one core of a server, doubling with each step.
    util::Duration check = std::chrono::milliseconds(70) * (int64_t{1} << (cost - 10));
    if (check >= std::chrono::minutes(1)) check = std::chrono::round<std::chrono::seconds>(check);
    out.push_back("webconfig: the password hash of user " + util::Quote(name) + " has cost " +
                  std::to_string(cost) + ": a check takes about " + util::FormatDuration(check) +
                  " (70ms at cost 10), and a login waits for its own check and those before "
                  "it; a cost of 10 to " +
                  std::to_string(kSlowCost) + " is usual");
  }
  return out;
}

std::string ClientSource(std::string_view remote_addr) {
  std::string_view host = remote_addr;
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    if (end != std::string_view::npos) host = host.substr(1, end - 1);
  } else if (host.find(':') == host.rfind(':') && host.find(':') != std::string_view::npos) {
    host = host.substr(0, host.find(':'));
  }
  std::string text(host.substr(0, host.find('%')));  // no zone
  unsigned char b[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    return inet_ntop(AF_INET, b, out, sizeof out) ? out : text;
  }
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return std::string(remote_addr);
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    return inet_ntop(AF_INET, b + 12, out, sizeof out) ? out : text;
  }
  // One host holds a whole /64 as a rule: its addresses take one turn.
  std::memset(b + 8, 0, 8);
  return inet_ntop(AF_INET6, b, out, sizeof out) ? std::string(out) + "/64" : text;
}

Authenticator::Authenticator(std::vector<std::pair<std::string, std::string>> users, Limits limits)
    : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.limits = limits;
  int cost = UnknownUserCost(users);
  st.unknown_hash = "$2b$" + std::string(cost < 10 ? "0" : "") + std::to_string(cost) + "$" +
                    std::string(kUnknownUserTail);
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
  std::vector<State::Waiter> left;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    while (State::JobPtr job = state_->Pop()) {
      OPENSSL_cleanse(job->password.data(), job->password.size());
      for (auto& w : job->waiters) left.push_back(std::move(w));
    }
    state_->pending.clear();
  }
  for (auto& w : left) w.done(Verdict::kBusy);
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

void Authenticator::Check(std::string_view authorization, Origin origin,
                          std::function<void(Verdict)> done) {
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
  std::string address = ClientSource(origin.remote_addr);

  std::vector<State::Waiter> dropped;
  std::unique_lock<std::mutex> lock(st.mu);
  std::optional<Verdict> now;
  if (st.stopping) {
    now = Verdict::kBusy;
  } else if (!key.empty() && known && st.ok.count(key) != 0) {
    now = Verdict::kAllowed;
  } else if (!key.empty() && st.failed.count(key) != 0) {
    now = Verdict::kDenied;
    st.RememberGuesser(origin.connection);
  } else if (auto same = key.empty() ? st.pending.end() : st.pending.find(key);
             same != st.pending.end()) {
    // The same pair is being checked or waits: its verdict serves this one
    // too. It counts where that check waits.
    same->second->waiters.push_back(State::Waiter{origin.connection, std::move(done)});
  } else {
    auto job = std::make_shared<State::Job>();
    job->password = std::move(password);
    job->user = index;
    job->known = known;
    job->key = std::move(key);
    job->waiters.push_back(State::Waiter{origin.connection, std::move(done)});
    if (!job->key.empty()) st.pending.emplace(job->key, job);
    State::Tier tier = st.guessers.count(origin.connection) != 0 ? State::kGuesser : State::kFresh;
    st.Push(tier, address, user, std::move(job), &dropped);
  }
  lock.unlock();
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(user.data(), user.size());
  if (now) return done(*now);
  st.cv.notify_one();
  for (auto& w : dropped) w.done(Verdict::kBusy);
}

size_t Authenticator::ChecksRun() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->checks;
}

const std::string& Authenticator::UnknownUserHash() { return state_->unknown_hash; }

void Authenticator::Work(std::shared_ptr<State> state) {
  State& st = *state;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
  auto data = std::make_unique<crypt_data>();
  for (;;) {
    State::JobPtr job;
    {
      std::unique_lock<std::mutex> lock(st.mu);
      st.cv.wait(lock, [&] { return st.stopping || st.waiting > 0; });
      if (st.stopping) return;
      job = st.Pop();
    }
    // An unknown user costs a check against a hash all the same, so that
    // its answer takes as long as a wrong password's.
    const std::string& hash = job->known ? st.users[job->user].hash : st.unknown_hash;
    bool match = Matches(job->password, hash, data.get());
    OPENSSL_cleanse(job->password.data(), job->password.size());
    bool allowed = match && job->known;
    std::vector<State::Waiter> waiters;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      st.checks++;
      if (!job->key.empty()) {
        st.pending.erase(job->key);
        if (allowed) {
          if (st.ok.size() >= st.limits.cache_entries) st.ok.erase(st.ok.begin());
          st.ok.insert(job->key);
        } else {
          st.RememberFailure(job->key);
        }
      }
      waiters.swap(job->waiters);
      if (!allowed) {
        for (const auto& w : waiters) st.RememberGuesser(w.connection);
      }
    }
    job.reset();
    // A verdict may drop the last reference to the Authenticator (see State).
    for (auto& w : waiters) {
      std::function<void(Verdict)> done = std::move(w.done);
      w.done = nullptr;
      done(allowed ? Verdict::kAllowed : Verdict::kDenied);
    }
  }
}

}  // namespace webconfig
