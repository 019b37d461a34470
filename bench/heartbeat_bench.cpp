// Google Benchmark of the pieces of one heartbeat, to show where its time goes:
// the simulator's own work (build a heartbeat, check a reply), parsing the
// heartbeat with apr_xml, and process_heartbeat on one connection inside a
// transaction as the collector runs it, without HTTP. The database benchmarks
// need ZELK_BENCH_PARAMS (apr_dbd parameters of a database holding the demo
// data and the fleet of `zelk-simulate --fleet-sql --first 100001`).
#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_xml.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "fleet.h"
#include "hb_context.h"
#include "heartbeat.h"
#include "heartbeat_transaction.h"
#include "reply_check.h"
#include "db.h"

using namespace zelk_bench;

// The library's log call: this program only counts what would be logged.
static int g_logged = 0;
void hb_log(hb_context *ctx, int level, const char *, ...) {
  if (level <= ctx->log_level) ++g_logged;
}

namespace {

struct AprInit {
  AprInit() {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    apr_dbd_init(pool);
  }
  apr_pool_t *pool = nullptr;
};
AprInit &apr() {
  static AprInit a;
  return a;
}

std::string typical_heartbeat(uint32_t number, uint64_t seq) {
  fleet_options opt;
  std::mt19937 rng(seq);
  return build_heartbeat(make_identity(opt, number), seq, seq % 10 == 0, {}, rng);
}

apr_xml_doc *parse(apr_pool_t *p, const std::string &xml) {
  apr_xml_parser *parser = apr_xml_parser_create(p);
  apr_xml_doc *doc = nullptr;
  if (apr_xml_parser_feed(parser, xml.data(), xml.size()) != APR_SUCCESS ||
      apr_xml_parser_done(parser, &doc) != APR_SUCCESS)
    return nullptr;
  return doc;
}

void BM_BuildHeartbeat(benchmark::State &state) {
  fleet_options opt;
  device_identity d = make_identity(opt, 100010);
  std::mt19937 rng(1);
  uint64_t seq = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_heartbeat(d, seq, seq % 10 == 0, {}, rng));
    ++seq;
  }
}
BENCHMARK(BM_BuildHeartbeat);

void BM_ParseHeartbeat(benchmark::State &state) {
  apr_pool_t *p = nullptr;
  apr_pool_create(&p, apr().pool);
  std::string xml = typical_heartbeat(100010, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse(p, xml));
    apr_pool_clear(p);
  }
  state.SetBytesProcessed(state.iterations() * xml.size());
  apr_pool_destroy(p);
}
BENCHMARK(BM_ParseHeartbeat);

void BM_CheckReply(benchmark::State &state) {
  apr_pool_t *p = nullptr;
  apr_pool_create(&p, apr().pool);
  std::string reply =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat-reply version=\"2\">\n"
      "\t<heartbeat-interval>300</heartbeat-interval>\n\t<requested-statistics>\n";
  for (int i = 0; i < 10; ++i)
    reply += std::string("\t\t<stat id=\"") + kStatOids[i] + "\" oid=\"" + kStatOids[i] +
             "\" desc=\"a statistic\" />\n";
  reply += "\t</requested-statistics>\n\t<requested-alarms>\n\t</requested-alarms>\n</heartbeat-reply>\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_reply(p, reply.data(), reply.size()));
    apr_pool_clear(p);
  }
  apr_pool_destroy(p);
}
BENCHMARK(BM_CheckReply);

// process_heartbeat for the fleet's devices in turn, one transaction each.
void BM_ProcessHeartbeat(benchmark::State &state) {
  const char *params = getenv("ZELK_BENCH_PARAMS");
  if (!params) {
    state.SkipWithError("ZELK_BENCH_PARAMS is not set");
    return;
  }
  const apr_dbd_driver_t *drv = nullptr;
  apr_dbd_t *h = nullptr;
  const char *err = nullptr;
  apr_pool_t *conn_pool = nullptr;
  apr_pool_create(&conn_pool, apr().pool);
  if (apr_dbd_get_driver(conn_pool, "mysql", &drv) != APR_SUCCESS ||
      apr_dbd_open_ex(drv, conn_pool, params, &h, &err) != APR_SUCCESS) {
    state.SkipWithError("cannot connect");
    return;
  }
  int rows = 0;
  apr_dbd_query(drv, h, &rows, kSetNames);
  hb_config config{};
  apr_pool_t *p = nullptr;
  apr_pool_create(&p, conn_pool);
  uint64_t n = 0, failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string xml = typical_heartbeat(100001 + static_cast<uint32_t>(n % 1000), n / 1000 + 1);
    ++n;
    state.ResumeTiming();
    hb_context ctx{};
    ctx.config = &config;
    ctx.driver = drv;
    ctx.handle = h;
    ctx.pool = p;
    ctx.log_level = 7;
    ctx.doc = parse(p, xml);
    const char *reply = nullptr;
    hb_outcome outcome = hb_outcome::rolled_back;
    process_heartbeat_in_transaction(&ctx, p, &reply, &outcome);
    if (outcome != hb_outcome::committed) ++failed;
    apr_pool_clear(p);
  }
  state.counters["failed"] = static_cast<double>(failed);
  apr_dbd_close(drv, h);
  apr_pool_destroy(conn_pool);
}
BENCHMARK(BM_ProcessHeartbeat)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
