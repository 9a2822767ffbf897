#include "core/app_core.hpp"

#include <unistd.h>

#include <optional>
#include <string_view>
#include <system_error>

#include "base/data_folder.hpp"
#include "base/files.hpp"
#include "base/header_value.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "config/identity.hpp"
#include "core/account_events.hpp"

namespace kw::core {

namespace fs = std::filesystem;

std::string base_url_from_environment() {
  if (auto url = env_text("KW_BASE_URL")) return *url;
  return config::api_origin();
}

namespace {

// Why a stored identifier cannot go out as the "X-Device-Id" header; none when it can.
std::optional<std::string_view> unsendable(std::string_view id) {
  if (!is_valid_header_value(id)) return "a control character";
  if (id.size() > max_device_id_bytes) return "longer than 256 bytes";
  return std::nullopt;
}

// The identifier the file's bytes hold; none, with a line saying why, when they cannot serve.
// An empty file is not worth a line: a first start that was cut short leaves one.
std::optional<std::string> stored_identifier(std::string_view content) {
  if (!text::is_valid_utf8(content)) {
    log("[device] device-id is not UTF-8 text; replaced by a new one");
    return std::nullopt;
  }
  const auto id = text::trim(content);
  if (id.empty()) return std::nullopt;
  if (const auto fault = unsendable(id)) {
    log("[device] device-id holds an identifier that cannot be sent ({}); replaced by a new one", *fault);
    return std::nullopt;
  }
  return std::string(id);
}

}  // namespace

std::string load_or_create_device_id(const fs::path& file) {
  using Kind = ReadFailure::Kind;
  auto content = read_file(file, max_device_id_file_bytes);
  if (content) {
    if (auto id = stored_identifier(*content)) return std::move(*id);
  } else if (content.error().kind == Kind::not_regular) {
    // Nothing is written there either: this run goes with an identifier of its own.
    log("[device] device-id is {}, not a file; a new identifier is used for this run", content.error().what);
    return new_uuid_v4();
  } else if (content.error().kind == Kind::too_large) {
    log("[device] device-id holds more than {} bytes; replaced by a new one", max_device_id_file_bytes);
  } else if (content.error().kind == Kind::unreadable) {
    log("[device] device-id could not be read ({}); replaced by a new one", content.error().what);
  }
  // A failed write only means a new identifier next time.
  std::string id = new_uuid_v4();
  if (content || content.error().kind != Kind::missing) {
    (void)replace_file(file, id);
  } else {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (!ec) (void)create_file(file, id);
  }
  return id;
}

std::string device_name() {
  if (auto name = env_text("COMPUTERNAME"); name && !name->empty()) return *name;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && text::is_valid_utf8(host)) return host;
  return "Windows PC";
}

std::unique_ptr<AppCore> app_core_new() {
  auto core = std::make_unique<AppCore>();
  core->api_client = http::Client::create({.user_agent = "kestrowl"});
  core->base_url = base_url_from_environment();
  core->device_id = load_or_create_device_id(data_dir() / "device-id");
  return core;
}

void attach_app(AppCore& core, shell::AppHandlePtr handle) {
  tell_when_sign_in_not_kept(handle);
  auto cell = core.app_handle.lock();
  *cell = std::move(handle);
}

}  // namespace kw::core
