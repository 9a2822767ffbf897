#pragma once
// Starting a capture thread and waiting for its start-up report.
#include <exception>
#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/loopback.hpp"

namespace kw::audio {

// Starts `body(report_sender, stop_receiver)` on a new thread and waits for its report.
// On success the stop sender and the thread; otherwise the error (the thread is detached).
template <class Body>
std::expected<std::pair<StopSender, std::thread>, std::string> start_reporting_thread(Body body,
                                                                                       std::string_view died_text) {
  auto [stop_tx, stop_rx] = make_channel<Signal>();
  auto [report_tx, report_rx] = make_channel<StartupReport>();
  std::thread thread;
  try {
    thread = std::thread([body = std::move(body), report = std::move(report_tx), stop = std::move(stop_rx)]() mutable {
      body(std::move(report), std::move(stop));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start capture thread: ") + e.what());
  }
  StartupReport report;
  if (report_rx.recv_blocking(report) != RecvStatus::Item) {
    thread.detach();
    return std::unexpected(std::string(died_text));
  }
  if (!report) {
    thread.detach();
    return std::unexpected(std::move(report.error()));
  }
  return std::pair{std::move(stop_tx), std::move(thread)};
}

}  // namespace kw::audio
