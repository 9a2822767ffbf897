// Updater figures, each beside a reference from the same run.
//
// verify: the updater's signature check of a 64 MiB package (prehashed, as minisign signs by
// default) beside `minisign -V` on the same file and signature (a process per run, so its
// figure includes the start of the program).
//
// download memory: the peak resident memory the real updater adds while it downloads a
// 64 MiB package from a loopback server in another process and verifies it, beside the
// package's own size: holding the package whole costs at least that much.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "config/identity.hpp"
#include "core/http/client.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "update/manifest.hpp"
#include "update/real_updater.hpp"
#include "update/signature.hpp"

namespace {

using namespace kw;

constexpr std::size_t package_size = 64 * 1024 * 1024;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A throw-away key, a 64 MiB package and its signature, made once.
struct Signed {
  test::TempDir dir;
  std::filesystem::path pub = dir.path() / "key.pub", sec = dir.path() / "key.sec", file = dir.path() / "package",
                        sig = dir.path() / "package.minisig";
  std::string package, signature;
  update::PublicKey key;
  std::string comment = "version:1.6.0 platform:" + std::string(update::platform_key());

  Signed() {
    std::mt19937_64 random(7);
    package.resize(package_size);
    for (std::size_t i = 0; i < package.size(); i += 8) {
      const auto v = random();
      std::memcpy(package.data() + i, &v, 8);
    }
    std::ofstream(file, std::ios::binary) << package;
    run("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'");
    run("minisign -S -s '" + sec.string() + "' -m '" + file.string() + "' -x '" + sig.string() + "' -t '" + comment + "'");
    signature = read_text(sig);
    key = *update::parse_public_key(read_text(pub));
  }

  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
};

Signed& fixture() {
  static Signed s;
  return s;
}

void BM_VerifyPackage(benchmark::State& state) {
  auto& s = fixture();
  for (auto _ : state) {
    auto ok = update::verify_package(s.package, s.signature, s.key, "1.6.0", update::platform_key());
    if (!ok) state.SkipWithError(ok.error().c_str());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinisignVerifyReference(benchmark::State& state) {
  auto& s = fixture();
  const std::string command = "minisign -V -q -p '" + s.pub.string() + "' -m '" + s.file.string() + "' -x '" +
                              s.sig.string() + "' >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("minisign -V failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}
BENCHMARK(BM_MinisignVerifyReference)->Unit(benchmark::kMillisecond)->UseRealTime();

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

// The loopback server runs in a child process so that its copy of the package is not counted.
pid_t serve_package(const std::string& package, std::uint16_t& port) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    test::FakeService service;
    service.on("GET", "/pkg", test::Reply::text(200, package, "application/octet-stream"));
    const std::uint16_t p = service.port();
    if (::write(pipe_fds[1], &p, sizeof p) != sizeof p) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(pipe_fds[0]);
  return child;
}

void BM_DownloadPeakMemory(benchmark::State& state) {
  auto& s = fixture();
  std::uint16_t port = 0;
  const pid_t server = serve_package(s.package, port);
  if (server < 0 || port == 0) return state.SkipWithError("no server");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto updater = update::make_real_updater(core::http::Client::create({"kestrowl"}),
                                           {.endpoint = base + "/latest.json",
                                            .key = s.key,
                                            .current = config::version(),
                                            .platform = std::string(update::platform_key()),
                                            .executable = s.file});
  const update::UpdateInfo info{"1.6.0", base + "/pkg", package_size, s.signature};
  double peak_mib = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long before = status_kib("VmRSS:");
    auto bytes = runtime().block_on(updater->download(info));
    const long peak = status_kib("VmHWM:");
    if (!bytes) {
      state.SkipWithError(bytes.error().c_str());
      break;
    }
    peak_mib = std::max(peak_mib, static_cast<double>(peak - before) / 1024.0);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  state.counters["package_MiB"] = static_cast<double>(package_size) / (1024.0 * 1024.0);
  state.counters["peak_added_MiB"] = peak_mib;
}
BENCHMARK(BM_DownloadPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same bytes read whole by the bare HTTP client, without limits or verification.
void BM_ClientReadAllReference(benchmark::State& state) {
  auto& s = fixture();
  std::uint16_t port = 0;
  const pid_t server = serve_package(s.package, port);
  if (server < 0 || port == 0) return state.SkipWithError("no server");
  auto client = core::http::Client::create({"kestrowl"});
  core::http::Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/pkg";
  for (auto _ : state) {
    auto body = runtime().block_on([&]() -> Task<std::size_t> {
      auto response = co_await client->send(request);
      if (!response) co_return 0;
      auto all = co_await response->read_all();
      co_return all ? all->size() : 0;
    }());
    if (body != package_size) state.SkipWithError("short body");
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}
BENCHMARK(BM_ClientReadAllReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
