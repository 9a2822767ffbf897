#include "shell/gtk/page_bridge.hpp"

#include <atomic>
#include <functional>
#include <initializer_list>
#include <utility>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/page_console.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/web_settings.hpp"

namespace kw::shell::gtk {
namespace {

constexpr const char* call_handler = "kw";
constexpr const char* console_handler = "kwConsole";
constexpr const char* subscribed_handler = "kwSubscribed";
using MessageHandler = gboolean (*)(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer link);

std::string js_string(const std::string& text) { return json::write(json::Json(text)); }

std::string value_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  return text;
}

// Answers one page call at most once, from any thread, with its JSON envelope { ok } or
// { error }.
class PageCallResolver final : public Resolver {
 public:
  explicit PageCallResolver(std::function<void(std::string envelope)> send) : send_(std::move(send)) {}

  void resolve(json::Json value) override { answer(json::Json{{"ok", std::move(value)}}); }
  void reject(std::string error) override { answer(json::Json{{"error", std::move(error)}}); }

 private:
  void answer(const json::Json& envelope) {
    if (answered_.exchange(true)) return;
    send_(json::write(envelope));
  }

  std::function<void(std::string)> send_;
  std::atomic<bool> answered_ = false;
};

// A call from the page: { id, name, args } or { id, name, bytes } with the bytes in base64.
// `id` is kept once it could be read, so that a call unreadable past it is still answered.
std::optional<CommandCall> read_call(const std::string& text, std::optional<std::string>& id, std::string& error) {
  auto message = json::parse(text);
  if (!message || !message->is_object()) return std::nullopt;
  auto read_id = json::required<std::string>(*message, "id");
  if (!read_id) return std::nullopt;
  id = *read_id;
  auto name = json::required<std::string>(*message, "name");
  if (!name) {
    error = "the page sent a call without a name";
    return std::nullopt;
  }
  CommandCall call;
  call.name = *name;
  if (auto bytes = json::optional<std::string>(*message, "bytes"); bytes && *bytes) {
    auto decoded = base64::decode(**bytes);
    if (!decoded) {
      error = "the page sent unreadable bytes for command " + *name;
      return std::nullopt;
    }
    call.args = std::move(*decoded);
  } else if (auto it = message->find("args"); it != message->end() && !it->is_null()) {
    call.args = *it;
  }
  return call;
}

// Calls `body` as a function of the named text arguments in the view's page. WebKit makes
// the script values itself, in its own context: none of ours ever crosses into it.
void call_page_function(WebKitWebView* view, const char* body,
                        std::initializer_list<std::pair<const char*, const std::string*>> args) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  for (const auto& [name, text] : args) g_variant_dict_insert(&dict, name, "s", text->c_str());
  // WebKit reads the arguments during the call but never drops the floating reference it is
  // handed, which kept every event's text for the life of the process: the reference is ours.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(
      view, body, -1, arguments, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        // A page that is loading or gone misses the call; nothing to report.
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
          g_object_unref(v);
      },
      nullptr);
  g_variant_unref(arguments);
}

}  // namespace

// One view and its window's label. Links live as long as the bridge; a link whose view has
// been destroyed is marked dead, and answers and events for it are dropped.
//
// A page that has not loaded yet, or whose scripts have not subscribed yet, would miss the
// events sent to it: they are held, in order, until its bridge says that the page's scripts
// have run, and then delivered. A page that never says so (it failed to load) is given up
// once what is held for it passes a bound.
struct PageBridge::ViewLink {
  static constexpr std::size_t max_held_bytes = std::size_t{64} << 20;  // a few screens of base64

  ViewLink(PageBridge* bridge, std::string label, WebKitWebView* view)
      : bridge(bridge), label(std::move(label)), view(view) {}

  PageBridge* bridge;
  std::string label;
  WebKitWebView* view;
  bool alive = true;
  bool subscribed = false;
  std::vector<std::pair<std::string, std::string>> held;  // event, payload
  std::size_t held_bytes = 0;

  void deliver(const std::string& event, const std::string& payload_json) {
    if (subscribed) {
      call_page_function(view, "__KW_deliver__(event, payload);", {{"event", &event}, {"payload", &payload_json}});
      return;
    }
    held_bytes += event.size() + payload_json.size();
    if (held_bytes > max_held_bytes) {
      log("[ui] the {} page has not subscribed to its events; they are no longer kept for it", label);
      held.clear();
      held_bytes = 0;
      subscribed = true;
      return;
    }
    held.emplace_back(event, payload_json);
  }

  void deliver_held() {
    subscribed = true;
    held_bytes = 0;
    for (const auto& [event, payload] : std::exchange(held, {})) deliver(event, payload);
  }
};

PageBridge::PageBridge(std::shared_ptr<MainQueue> queue, CallSink sink, std::vector<std::string> labels,
                       std::optional<std::string> extra_script)
    : queue_(std::move(queue)), sink_(std::move(sink)), labels_(std::move(labels)),
      extra_script_(std::move(extra_script)) {}

PageBridge::~PageBridge() {
  for (const auto& link : views_)
    if (link->alive) g_signal_handlers_disconnect_by_data(link->view, link.get());
}

WebKitWebView* PageBridge::create_view(WebKitWebContext* context, const std::string& label, WebKitWebView* related) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string origin_pattern = std::string(page_origin) + "/*";
  const char* const allow[] = {origin_pattern.c_str(), nullptr};

  json::Json labels = json::Json::array();
  for (const auto& l : labels_) labels.push_back(l);
  const std::string source =
      std::string(bridge_script) + "(" + js_string(label) + ", " + json::write(labels) + ");";
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (extra_script_) {
    WebKitUserScript* extra = webkit_user_script_new(extra_script_->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
    webkit_user_content_manager_add_script(content, extra);
    webkit_user_script_unref(extra);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  apply_small_page_settings(settings);

  auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", content, "settings", settings, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);

  auto& link = *views_.emplace_back(std::make_unique<ViewLink>(this, label, view));
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<ViewLink*>(data)->alive = false;
                   }),
                   &link);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_started), &link);
  // All with a reply: the plain signal of this API hands over a deprecated wrapper. A call is
  // answered by a call of the page's answer function, never through the reply.
  const std::pair<const char*, MessageHandler> handlers[] = {
      {call_handler, on_call}, {console_handler, on_console}, {subscribed_handler, on_subscribed}};
  for (const auto& [name, handler] : handlers) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + name).c_str(),
                     G_CALLBACK(handler), &link);
  }
  g_object_unref(content);  // the view holds it
  return view;
}

gboolean PageBridge::on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto& link = *static_cast<ViewLink*>(data);
  std::optional<std::string> id;
  std::string error;
  auto call = read_call(value_text(value), id, error);
  if (!id) {
    // Nothing to answer by: the page's message rejects with the text instead.
    webkit_script_message_reply_return_error_message(reply, "the page sent an unreadable call");
    return TRUE;
  }
  auto resolver = std::make_shared<PageCallResolver>([&link, id = *id](std::string envelope) {
    link.bridge->queue_->push([&link, id, envelope = std::move(envelope)] {
      if (link.alive) call_page_function(link.view, "__KW_answer__(id, answer);", {{"id", &id}, {"answer", &envelope}});
    });
  });
  if (!call) {
    resolver->reject(error);
    return TRUE;
  }
  call->window_label = link.label;
  call->resolver = std::move(resolver);
  const char* uri = webkit_web_view_get_uri(link.view);
  link.bridge->sink_(std::move(*call), uri && is_page_origin(uri));
  return TRUE;  // WebKit answers the message itself, with undefined
}

gboolean PageBridge::on_console(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer) {
  forward_console_message(value_text(value));
  return FALSE;  // WebKit answers with undefined
}

gboolean PageBridge::on_subscribed(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer data) {
  static_cast<ViewLink*>(data)->deliver_held();
  return FALSE;  // WebKit answers with undefined
}

void PageBridge::on_load_started(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has no listeners until its scripts have run.
  if (event == WEBKIT_LOAD_STARTED) static_cast<ViewLink*>(data)->subscribed = false;
}

void PageBridge::deliver(const std::string& event, const std::string& payload_json) {
  for (const auto& link : views_)
    if (link->alive) link->deliver(event, payload_json);
}

}  // namespace kw::shell::gtk
