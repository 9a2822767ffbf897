#pragma once
// The application handle: what subsystems may do with the running desktop shell.
// The GTK backend and the test doubles implement it; subsystem code sees only this.
#include <memory>
#include <string>
#include <string_view>

namespace kw::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers the event to the page in every window. `payload_json` is JSON text as
  // json::write makes it; the shell hands it on without reading it again. Returns false
  // when the shell refused the name or could not deliver.
  virtual bool emit(std::string_view event, std::string payload_json) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// Event names the shell accepts: letters and digits of any script, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace kw::shell
