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

}  // namespace

std::string load_or_create_device_id(const fs::path& file) {
  auto content = read_file(file);
  if (!content && content.error().kind == ReadFailure::Kind::not_regular) {
    // Nothing can be written there either: this run goes with an identifier of its own.
    log("[device] device-id is {}, not a file; a new identifier is used for this run", content.error().what);
    return new_uuid_v4();
  }
  if (content && text::is_valid_utf8(*content)) {
    const auto id = text::trim(*content);
    if (!id.empty()) {
      const auto fault = unsendable(id);
      if (!fault) return std::string(id);
      log("[device] device-id holds an identifier that cannot be sent ({}); replaced by a new one", *fault);
    }
  }
  std::string id = new_uuid_v4();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (!ec) (void)write_file(file, id);  // a failed write only means a new identifier next time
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
