// Micro-benchmarks of the pure pieces on every request's path: encoding the
// settings record, cleaning addresses, and formatting durations.
#include <benchmark/benchmark.h>

#include "base/duration.h"
#include "engine/proxy_address.h"
#include "engine/proxy_config.h"

namespace {

// Both ToJson benchmarks encode this one record, so their figures differ by the writer's style
// alone.
corvane::ProxyConfig SampleConfig() {
  corvane::ProxyConfig c;
  c.Proxy.Enable = true;
  c.Proxy.Servers = {{"http_server", "127.0.0.1:7890"},
                     {"https_server", "127.0.0.1:7890"},
                     {"socks_server", "127.0.0.1:7890"}};
  // The '<', '>' and '&' are part of the measured input; plainer text here could change the
  // encoding figures.
  c.Proxy.Bypass = "localhost,*.local,169.254/16,<internal>&co";
  c.PAC.URL = "http://127.0.0.1:7890/proxy.pac?a=1&b=2";
  return c;
}

void BM_ToJsonCompact(benchmark::State& state) {
  // Built before the timed loop, so that only the encoding is counted.
  const corvane::ProxyConfig c = SampleConfig();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::ToJson(c, corvane::JsonWriter::Style::kCompact));
}
BENCHMARK(BM_ToJsonCompact);

void BM_ToJsonIndented(benchmark::State& state) {
  const corvane::ProxyConfig c = SampleConfig();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::ToJson(c, corvane::JsonWriter::Style::kIndented));
}
BENCHMARK(BM_ToJsonIndented);

void BM_FormatServer(benchmark::State& state) {
  // Spaces, quotes, brackets and a newline surround the values, so the cleaning has work in each
  // iteration.
  for (auto _ : state) benchmark::DoNotOptimize(corvane::FormatServer(" '[::1]' \n", " \"7890\" "));
}
BENCHMARK(BM_FormatServer);

void BM_FormatDuration(benchmark::State& state) {
  // Goes up by one each iteration (350200123, then 350200124), so no call can reuse the previous
  // result.
  std::int64_t ns = 350'200'123;
  for (auto _ : state) benchmark::DoNotOptimize(corvane::FormatDuration(ns++));
}
BENCHMARK(BM_FormatDuration);

}  // namespace

BENCHMARK_MAIN();
