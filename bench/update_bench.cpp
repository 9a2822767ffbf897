// Updater figures, each beside a reference from the same run.
//
// verify: the updater's signature check of a 64 MiB package held in memory (prehashed, as
// minisign signs by default) beside two references on the same bytes and signature:
// libsodium called in this process, doing the checks ours does (the Ed25519 signature of the
// package's BLAKE2b-512 digest, the global signature over the signature and the trusted
// comment, the comment's version and platform), and `minisign -V` on the file (a process per
// run, so its figure includes the start of the program and the reading of the file).
//
// download: the time and the peak resident memory the real updater adds while it downloads
// a 64 MiB package from a loopback server in another process and verifies it, beside the bare
// HTTP client reading the same bytes whole and libsodium verifying them, and beside the
// package's own size: holding the package whole costs at least that much.
//
// Every benchmark runs as repetitions interleaved at random with the others'.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sodium.h>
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
#include "bench/compare.hpp"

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

// Many short runs rather than a few long ones, interleaved with the other benchmarks.
void sampled(benchmark::internal::Benchmark* b, int runs, int iterations) {
  kw::bench::repeated(b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations), runs);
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
BENCHMARK(BM_VerifyPackage)->Apply([](auto* b) { sampled(b, 12, 2); });

// The same checks with libsodium alone, on the same bytes and signature file: the signature
// line's algorithm and key id, Ed25519 over the BLAKE2b-512 digest of the package ("ED"; over
// the package itself for the legacy "Ed"), Ed25519 over the signature and the trusted
// comment, and the comment's version and platform.
bool sodium_verify(std::string_view package, std::string_view signature_file, const update::PublicKey& key,
                   std::string_view version, std::string_view platform) {
  std::string_view lines[4];
  for (auto& line : lines) {
    const auto end = signature_file.find('\n');
    line = signature_file.substr(0, end);
    signature_file.remove_prefix(end == std::string_view::npos ? signature_file.size() : end + 1);
  }
  unsigned char sig[74], global[crypto_sign_BYTES];
  std::size_t length = 0;
  if (sodium_base642bin(sig, sizeof sig, lines[1].data(), lines[1].size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != sizeof sig)
    return false;
  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  if (!prehashed && !(sig[0] == 'E' && sig[1] == 'd')) return false;
  if (std::memcmp(sig + 2, key.key_id.data(), 8) != 0) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(package.data());
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data, package.size(), nullptr, 0);
    if (crypto_sign_verify_detached(sig + 10, digest, sizeof digest, key.key.data()) != 0) return false;
  } else if (crypto_sign_verify_detached(sig + 10, data, package.size(), key.key.data()) != 0) {
    return false;
  }
  constexpr std::string_view trusted = "trusted comment: ";
  if (!lines[2].starts_with(trusted)) return false;
  const auto comment = lines[2].substr(trusted.size());
  if (sodium_base642bin(global, sizeof global, lines[3].data(), lines[3].size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != sizeof global)
    return false;
  std::string signed_part(reinterpret_cast<const char*>(sig + 10), crypto_sign_BYTES);
  signed_part += comment;
  if (crypto_sign_verify_detached(global, reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0)
    return false;
  const auto has = [&](std::string_view name, std::string_view value) {
    return (" " + std::string(comment) + " ").find(" " + std::string(name) + ":" + std::string(value) + " ") !=
           std::string::npos;
  };
  return has("version", version) && has("platform", platform);
}

void BM_SodiumVerifyReference(benchmark::State& state) {
  auto& s = fixture();
  if (sodium_init() < 0) return state.SkipWithError("sodium_init failed");
  for (auto _ : state)
    if (!sodium_verify(s.package, s.signature, s.key, "1.6.0", update::platform_key()))
      state.SkipWithError("libsodium did not verify the package");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}
BENCHMARK(BM_SodiumVerifyReference)->Apply([](auto* b) { sampled(b, 12, 2); });

void BM_MinisignVerifyReference(benchmark::State& state) {
  auto& s = fixture();
  const std::string command = "minisign -V -q -p '" + s.pub.string() + "' -m '" + s.file.string() + "' -x '" +
                              s.sig.string() + "' >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("minisign -V failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}
BENCHMARK(BM_MinisignVerifyReference)->Apply([](auto* b) { sampled(b, 12, 2); });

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
// A download takes seconds over loopback: fewer runs of these.
BENCHMARK(BM_DownloadPeakMemory)->Apply([](auto* b) { sampled(b, 7, 1); });

// The same bytes read whole by the bare HTTP client, without limits; with the argument 1
// then verified by libsodium as above.
void BM_ClientReadAllReference(benchmark::State& state) {
  auto& s = fixture();
  const bool verify = state.range(0) != 0;
  if (sodium_init() < 0) return state.SkipWithError("sodium_init failed");
  std::uint16_t port = 0;
  const pid_t server = serve_package(s.package, port);
  if (server < 0 || port == 0) return state.SkipWithError("no server");
  auto client = core::http::Client::create({"kestrowl"});
  core::http::Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/pkg";
  request.stream = true;  // as the updater's download
  for (auto _ : state) {
    auto body = runtime().block_on([&]() -> Task<std::optional<std::string>> {
      auto response = co_await client->send(request);
      if (!response) co_return std::nullopt;
      auto all = co_await response->read_all();
      if (!all) co_return std::nullopt;
      co_return std::string(std::move(*all));
    }());
    if (!body || body->size() != package_size) {
      state.SkipWithError("short body");
      break;
    }
    if (verify && !sodium_verify(*body, s.signature, s.key, "1.6.0", update::platform_key())) {
      state.SkipWithError("libsodium did not verify the package");
      break;
    }
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  state.SetLabel(verify ? "bare HTTP client, then libsodium verify" : "bare HTTP client, read only");
}
BENCHMARK(BM_ClientReadAllReference)->Arg(1)->Apply([](auto* b) { sampled(b, 7, 1); });
BENCHMARK(BM_ClientReadAllReference)->Arg(0)->Apply([](auto* b) { sampled(b, 2, 1); });

std::vector<kw::bench::Comparison> comparisons() {
  return {
      {"verify a 64 MiB package", {"BM_VerifyPackage", "real"}, {"BM_SodiumVerifyReference", "real"},
       "libsodium in process, same checks"},
      {"verify a 64 MiB package", {"BM_VerifyPackage", "real"}, {"BM_MinisignVerifyReference", "real"},
       "minisign -V (process start, reads the file)"},
      {"download + verify a 64 MiB package", {"BM_DownloadPeakMemory", "real"}, {"BM_ClientReadAllReference/1", "real"},
       "bare HTTP client read + libsodium verify"},
      {"peak memory added by a 64 MiB download", {"BM_DownloadPeakMemory", "peak_added_MiB"},
       {"BM_DownloadPeakMemory", "package_MiB"}, "the package's size"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  return kw::bench::run_benchmarks(argc, argv, comparisons(), kw::bench::Order::interleaved);
}
