#include "target/target.h"

#include <algorithm>

#include "config/settings.h"
#include "ipmi/client.h"
#include "ipmi/parse.h"
#include "metrics/sensor.h"
#include "rmcp/native.h"
#include "util/stdlog.h"

namespace target {

struct Target::Row {
  Row(const metrics::Row& r, bool callerDeadline) : table(r), run(callerDeadline) {}

  const metrics::Row& table;
  std::unique_ptr<metrics::Collector> collector;
  metrics::CollectorStatus status;
  // Scrape-time runs (and, with scrape pacing, refreshes): concurrent
  // scrapes share one.
  metrics::SharedRun run;
  // Background pacing, refreshed rows only.
  std::unique_ptr<metrics::Refresher> refresher;
};

namespace {

// How long the collection of the page took, as the FreeIPMI-based exporter
// says it.
prom::MetricFamily ScrapeDuration(util::Duration took) {
  prom::MetricFamily f;
  f.name = "ipmi_scrape_duration_seconds";
  f.help = "Returns how long the scrape took to complete in seconds.";
  f.type = prom::MetricType::Gauge;
  prometheus::ClientMetric m;
  m.gauge.value = std::chrono::duration<double>(took).count();
  f.metric.push_back(std::move(m));
  return f;
}

bool Wanted(const Options& opts, const metrics::Row& row) {
  return opts.collectors.empty() || std::find(opts.collectors.begin(), opts.collectors.end(),
                                              row.name) != opts.collectors.end();
}

}  // namespace

Target::Target(std::unique_ptr<bmc::Backend> backend, Options opts, util::Clock& clock,
               std::unique_ptr<TargetSlots> slots)
    : clock_(clock),
      opts_([&] {
        // A lifetime <= 0 cannot drive the timer: the default instead.
        if (opts.cacheTTL <= util::Duration::zero()) opts.cacheTTL = config::kDefaultCacheTTL;
        return std::move(opts);
      }()),
      slots_(std::move(slots)),
      backend_(std::move(backend)) {
  if (!opts_.logName.empty()) log_ = std::make_unique<metrics::PrefixedLog>(opts_.logName);
  const bool scrapePacing = opts_.pacing == Pacing::kScrape;
  const metrics::Env env{*backend_,      clock_,           log_ ? *log_ : metrics::PlainLog(),
                         opts_.cacheTTL, opts_.maxSensors, scrapePacing ? opts_.maxSensors : 0};
  for (const metrics::Row& r : metrics::Rows()) {
    if (!Wanted(opts_, r)) continue;
    auto row = std::make_unique<Row>(r, scrapePacing);
    row->collector = r.make(env);
    if (!scrapePacing && r.pace == metrics::Pace::kCache) {
      Row* p = row.get();
      row->refresher = std::make_unique<metrics::Refresher>(
          clock_, opts_.cacheTTL, [this, p](const util::Context& ctx) { RunRow(*p, ctx); });
    }
    rows_.push_back(std::move(row));
  }
}

Target::~Target() {
  for (auto& row : rows_) {
    if (row->refresher) row->refresher->Stop();
  }
  // Cancels the runs under way and waits for them, before the backend goes.
  rows_.clear();
  backend_->Close();
}

void Target::Start() {
  for (auto& row : rows_) {
    if (row->refresher) row->refresher->Start();
  }
}

void Target::SetExtraMetrics(const config::ExtraMetrics& em) {
  for (auto& row : rows_) row->collector->SetExtraMetrics(em);
  status_ = em.Status;
}

void Target::Describe(prom::DescSink& sink) {
  for (auto& row : rows_) row->collector->Describe(sink);
  if (status_ && opts_.pacing == Pacing::kBackground) {
    for (prom::Desc& d : metrics::StatusDescs()) sink.push_back(std::move(d));
    sink.push_back({"ipmi_scrape_duration_seconds",
                    "Returns how long the scrape took to complete in seconds.",
                    prom::MetricType::Gauge,
                    {}});
  }
  if (status_ && backend_->Counters()) {
    for (prom::Desc& d : rmcp::CounterDescs()) sink.push_back(std::move(d));
  }
}

void Target::CollectSessionCounters(prom::Sink& sink) {
  if (!status_) return;
  if (std::optional<bmc::SessionCounters> c = backend_->Counters()) rmcp::CollectCounters(*c, sink);
}

metrics::CollectorState Target::Status(std::string_view collector) const {
  for (const auto& row : rows_)
    if (collector == row->table.name) return row->status.Get();
  return {};
}

metrics::Collector* Target::CollectorForTesting(std::string_view collector) {
  for (const auto& row : rows_)
    if (collector == row->table.name) return row->collector.get();
  return nullptr;
}

std::vector<metrics::NamedState> Target::States() const {
  std::vector<metrics::NamedState> out;
  for (const auto& row : rows_) out.push_back({row->table.name, row->status.Get()});
  return out;
}

util::Error Target::RunRow(Row& row, const util::Context& ctx) {
  const util::MonoTime start = clock_.Now();
  bool ran = false;
  util::Error err = row.collector->Run(ctx, &ran);
  if (!ran) return err;
  std::optional<metrics::Cause> cause = metrics::CauseOf(err);
  // A run killed at its scrape's deadline is the scrape's to record: it
  // may end a moment after the scrape has been answered.
  if (cause == metrics::Cause::kTimeout && ctx.Err().Is(util::Code::kDeadlineExceeded))
    cause = metrics::Cause::kDeadline;
  if (cause && cause != metrics::Cause::kDeadline)
    row.status.Record(*cause, clock_.Now() - start, clock_.WallNow());
  if (slots_ && cause) {
    // A BMC that let a run wait until it was killed is likely to do it
    // again; one that answered at all is not.
    if (cause == metrics::Cause::kTimeout || cause == metrics::Cause::kDeadline)
      slots_->SetSuspect(true);
    else if (cause == metrics::Cause::kOK || cause == metrics::Cause::kBMC)
      slots_->SetSuspect(false);
  }
  return err;
}

void Target::Collect(const util::Context& ctx, prom::Sink& sink) {
  if (opts_.pacing == Pacing::kBackground)
    CollectBackground(ctx, sink);
  else
    CollectScrape(ctx, sink);
}

void Target::CollectBackground(const util::Context& ctx, prom::Sink& sink) {
  const util::MonoTime scrapeStart = clock_.Now();
  // Strictly one row after another, in table order.
  for (auto& row : rows_) {
    if (row->refresher) {
      // Waits while a refresh runs; a scrape whose client left hands over
      // nothing of this row.
      if (!row->refresher->WaitIdle(ctx)) continue;
    } else {
      Row* p = row.get();
      row->run.Do(ctx, [this, p](const util::Context& runCtx) { return RunRow(*p, runCtx); });
    }
    row->collector->Collect(sink);
  }
  if (!status_) return;
  metrics::CollectStatus(States(), sink);
  metrics::CollectBuildInfo(sink);
  sink.push_back(ScrapeDuration(clock_.Now() - scrapeStart));
  CollectSessionCounters(sink);
}

void Target::CollectScrape(const util::Context& ctx, prom::Sink& sink) {
  const util::MonoTime scrapeStart = clock_.Now();
  // Set once a run timed out or found no child slot: the rest of this
  // scrape starts nothing for the target, and those rows read 0 for the
  // same cause.
  std::optional<metrics::Cause> stop;
  for (auto& row : rows_) {
    // Fresh refreshed rows need no run, whatever happened before.
    if (row->collector->Due()) {
      if (stop) {
        row->status.Record(*stop, util::Duration::zero(), clock_.WallNow());
      } else {
        const util::MonoTime start = clock_.Now();
        Row* p = row.get();
        util::Error err =
            row->run.Do(ctx, [this, p](const util::Context& runCtx) { return RunRow(*p, runCtx); });
        std::optional<metrics::Cause> cause = metrics::CauseOf(err);
        // Cut at the scrape's deadline: whether the wait or the run noticed
        // first, the run leaves this to the scrape to record.
        if (err && ctx.Err().Is(util::Code::kDeadlineExceeded)) {
          cause = metrics::Cause::kDeadline;
          row->status.Record(*cause, clock_.Now() - start, clock_.WallNow());
        }
        if (cause == metrics::Cause::kTimeout || cause == metrics::Cause::kNoSlot) stop = cause;
      }
    }
    // Also when the scrape's time is up: what the last run left.
    row->collector->Collect(sink);
  }

  metrics::CollectUp(States(), sink, /*everyOne=*/true);
  sink.push_back(ScrapeDuration(clock_.Now() - scrapeStart));
  CollectSessionCounters(sink);
}

util::Error NewSingle(const config::BMCConfig& bmc, util::Clock& clock,
                      std::unique_ptr<Target>* out) {
  std::unique_ptr<bmc::Backend> backend;
  if (util::Error err = NewBackend(bmc, {bmc.Host, 0}, nullptr, ipmi::kMaxSensorLines, &backend))
    return err;
  Options opts;
  opts.cacheTTL = bmc.CacheTTL;
  *out = std::make_unique<Target>(std::move(backend), std::move(opts), clock);
  return {};
}

std::shared_ptr<Target> SetUpCollectors(exporter::Registry& registry) {
  ipmi::CompilePatterns();
  metrics::CompileSensorPatterns();

  config::Config cfg;
  if (util::Error err = config::LoadBMCConfig(config::kConfigPath, &cfg)) {
    util::stdlog::Fatal("加载BMC配置失败: " + err.Text());
  }
  const config::BMCConfig bmc = *cfg.GetBMC();
  if (!bmc.PasswordFile.empty()) {
    // Read once now, so that a wrong path stops start-up; then at every
    // ipmitool start.
    std::string warning;
    if (util::Error err = ipmi::CheckPasswordFile(bmc.PasswordFile, &warning)) {
      util::stdlog::Fatal("加载BMC配置失败: " + err.Text());
    }
    if (!warning.empty()) util::stdlog::Print(warning);
  }
  std::unique_ptr<Target> single;
  if (util::Error err = NewSingle(bmc, util::RealClock(), &single)) {
    util::stdlog::Fatal("加载BMC配置失败: " + err.Text());
  }
  std::shared_ptr<Target> t = std::move(single);
  t->Start();
  registry.Register(t);
  return t;
}

util::Error NewFleetTarget(const config::BMCConfig& bmc, const Address& where,
                           ipmi::ChildLimiter& limiter, Options opts, util::Clock& clock,
                           const BackendMaker& make, std::unique_ptr<Target>* out) {
  auto slots = std::make_unique<TargetSlots>(limiter);
  std::unique_ptr<bmc::Backend> backend;
  if (util::Error err = make(bmc, where, slots.get(), opts.maxSensors, &backend)) return err;
  opts.pacing = Pacing::kScrape;
  *out = std::make_unique<Target>(std::move(backend), std::move(opts), clock, std::move(slots));
  return {};
}

}  // namespace target
