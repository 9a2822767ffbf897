#include "shell/gtk/page_bridge.hpp"

#include <atomic>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/page_console.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/web_settings.hpp"

namespace kw::shell::gtk {
namespace {

constexpr const char* call_handler = "kw";
constexpr const char* console_handler = "kwConsole";

// Values handed back to WebKit are made in one context of the main thread.
JSCContext* reply_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

std::string js_string(const std::string& text) { return json::write(json::Json(text)); }

std::string value_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  return text;
}

// Answers one page call at most once, from any thread; the WebKit reply is touched only on
// the main thread, through the queue.
class ScriptReplyResolver final : public Resolver {
 public:
  ScriptReplyResolver(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply)
      : queue_(std::move(queue)), reply_(webkit_script_message_reply_ref(reply)) {}
  ~ScriptReplyResolver() override {
    if (auto* reply = reply_.exchange(nullptr)) queue_->push([reply] { webkit_script_message_reply_unref(reply); });
  }

  void resolve(json::Json value) override { answer(json::Json{{"ok", std::move(value)}}); }
  void reject(std::string error) override { answer(json::Json{{"error", std::move(error)}}); }

 private:
  void answer(const json::Json& envelope) {
    auto* reply = reply_.exchange(nullptr);
    if (!reply) return;
    queue_->push([reply, text = json::write(envelope)] {
      JSCValue* value = jsc_value_new_string(reply_context(), text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
    });
  }

  std::shared_ptr<MainQueue> queue_;
  std::atomic<WebKitScriptMessageReply*> reply_;
};

// A call from the page: { name, args } or { name, bytes } with the bytes in base64.
std::optional<CommandCall> read_call(const std::string& text, std::string& error) {
  auto message = json::parse(text);
  if (!message || !message->is_object()) {
    error = "the page sent an unreadable call";
    return std::nullopt;
  }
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

}  // namespace

struct PageBridge::ViewLink {
  PageBridge* bridge;
  std::string label;
  WebKitWebView* view;
};

PageBridge::PageBridge(std::shared_ptr<MainQueue> queue, CallSink sink, std::vector<std::string> labels,
                       std::optional<std::string> extra_script)
    : queue_(std::move(queue)), sink_(std::move(sink)), labels_(std::move(labels)),
      extra_script_(std::move(extra_script)) {}

PageBridge::~PageBridge() = default;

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

  auto& link = *views_.emplace_back(std::make_unique<ViewLink>(ViewLink{this, label, view}));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, call_handler, nullptr);
  // With a reply too: the plain signal of this API hands over a deprecated wrapper.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, console_handler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + call_handler).c_str(),
                   G_CALLBACK(on_call), &link);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + console_handler).c_str(),
                   G_CALLBACK(on_console), &link);
  g_object_unref(content);  // the view holds it
  return view;
}

gboolean PageBridge::on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto& link = *static_cast<ViewLink*>(data);
  auto resolver = std::make_shared<ScriptReplyResolver>(link.bridge->queue_, reply);
  std::string error;
  auto call = read_call(value_text(value), error);
  if (!call) {
    resolver->reject(error);
    return TRUE;
  }
  call->window_label = link.label;
  call->resolver = std::move(resolver);
  const char* uri = webkit_web_view_get_uri(link.view);
  link.bridge->sink_(std::move(*call), uri && is_page_origin(uri));
  return TRUE;
}

gboolean PageBridge::on_console(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer) {
  forward_console_message(value_text(value));
  return FALSE;  // WebKit answers with undefined
}

void PageBridge::deliver(const std::string& event, const std::string& payload_json) {
  for (const auto& link : views_) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "event", "s", event.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
    webkit_web_view_call_async_javascript_function(
        link->view, "__KW_deliver__(event, payload);", -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer) {
          // A page that is loading or gone misses the event; nothing to report.
          if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
            g_object_unref(v);
        },
        nullptr);
  }
}

}  // namespace kw::shell::gtk
