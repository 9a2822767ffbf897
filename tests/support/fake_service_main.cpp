// The fake service as a program of its own, for tests of the real client: it answers sign-in,
// the account, a profile whose directions are stored as keys and names in any letter case
// and the directions list. It prints its base URL as the first line of standard output, runs
// until SIGTERM or SIGINT, and then lists the requests it got on standard error. With
// --failing-account the account, the profile and the directions answer 503.
#include <csignal>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "support/fake_service.hpp"

namespace {

using kw::test::Reply;

constexpr const char* auth_reply =
    R"({"accessToken":"access-views","refreshToken":"refresh-views","expiresAt":"2099-01-01T00:00:00Z"})";

void script(kw::test::FakeService& service) {
  service.on("POST", "/auth/login", Reply::json(200, auth_reply));
  service.on("POST", "/auth/refresh", Reply::json(200, auth_reply));
  service.on("POST", "/auth/logout", Reply::empty(204));
  service.on("GET", "/me", Reply::json(200, R"({"email":"ann@example.com","balanceSeconds":7260})"));
  service.on("GET", "/me/profile",
             Reply::json(200, R"({"directions":["BACKEND","системный Дизайн","QA"],"stack":"Go, Postgres",)"
                              R"("codeLanguage":"Go","answerStyle":"short"})"));
  service.on("PUT", "/me/profile", Reply::empty(204));
  service.on("GET", "/me/directions",
             Reply::json(200, R"([{"key":"backend","name":"Бэкенд"},{"key":"qa","name":"QA"},)"
                              R"({"key":"system-design","name":"Системный дизайн"}])"));
}

// A service that signs in but cannot read the account now.
void fail_account(kw::test::FakeService& service) {
  for (const char* path : {"/me", "/me/profile", "/me/directions"})
    service.on("GET", path, Reply::json(503, R"({"error":"maintenance"})"));
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's threads start, so that only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kw::test::FakeService service;
  script(service);
  if (argc > 1 && std::string(argv[1]) == "--failing-account") fail_account(service);
  std::cout << service.base_url() << std::endl;

  int received = 0;
  sigwait(&stop, &received);
  for (const auto& r : service.requests()) std::cerr << fmt::format("[fake] {} {}\n", r.method, r.target);
  return 0;
}
