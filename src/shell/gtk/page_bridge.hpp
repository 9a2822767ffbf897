#pragma once
// The page interface in the web views: the injected `window.__KW__` object, calls from
// the page over a script-message handler, console output forwarded to standard error, and
// answers and events delivered by calling a page function with their texts as arguments.
// Every answer and every event goes through the main queue, in order. The bridge makes no
// script value of its own: a value made in another context than the one WebKit reads it in
// corrupts WebKit's heap, and WebKit replaces its context after a while without use.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/main_queue.hpp"

namespace kw::shell::gtk {

class PageBridge {
 public:
  // Receives every call from a page, on the main thread; `from_packaged_page` tells
  // whether the calling view shows our own page.
  using CallSink = std::function<void(CommandCall call, bool from_packaged_page)>;

  // `extra_script`: run at document end in every page, after the page's own scripts.
  PageBridge(std::shared_ptr<MainQueue> queue, CallSink sink, std::vector<std::string> labels,
             std::optional<std::string> extra_script);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // A new web view for the window `label`, with the page interface injected. `related`:
  // a view whose web process the new one shares, or nullptr.
  WebKitWebView* create_view(WebKitWebContext* context, const std::string& label, WebKitWebView* related);

  // Main thread: calls the page's event function in every view; a view whose page has not
  // subscribed yet gets it once it has.
  void deliver(const std::string& event, const std::string& payload_json);

 private:
  struct ViewLink;
  static gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer link);
  static gboolean on_console(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer link);
  static gboolean on_subscribed(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer link);
  static void on_load_started(WebKitWebView*, WebKitLoadEvent event, gpointer link);

  std::shared_ptr<MainQueue> queue_;
  CallSink sink_;
  std::vector<std::string> labels_;
  std::optional<std::string> extra_script_;
  std::vector<std::unique_ptr<ViewLink>> views_;
};

}  // namespace kw::shell::gtk
