/*
 * Runs the desktop shell on GTK and WebKit, from opening the display to ending or replacing the
 * process. build_gtk_application prepares GTK, makes a GtkApp and initializes the plug-ins; run
 * then enters the main loop, where an idle callback creates the windows, starts their page loads
 * and calls the set-up hook. Page calls come in through the bridge and are routed to a handler,
 * while events and posted jobs pass through the main queue. An exit or restart waits for a
 * low-priority idle callback, which drains the queue, reports ExitRequested and quits the loop;
 * run then reports Exit.
 */
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/data_folder.hpp"
#include "base/log.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/gtk_tray.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/page_bridge.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/web_settings.hpp"
#include "shell/gtk/x11_shortcuts.hpp"
#include "shell/plugins.hpp"
#include "shell/process.hpp"
#include "shell/shell_commands.hpp"

namespace kw::shell::gtk {
namespace {

// A restart takes the same path as an exit and shows this code in its run events. The restart_
// flag, not the code, decides whether the program starts again.
constexpr std::int32_t restart_exit_code = 2147483647;

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // Only a file that cannot be opened gives nullopt; an empty one gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> test_hook_script() {
  const char* path = std::getenv(test_hook_page_script_variable);
  // An unset variable is the ordinary case and passes silently; a path that cannot be read is
  // logged, and the program goes on without the script.
  if (!path) return std::nullopt;
  auto script = read_file(path);
  if (!script) log("[ui] cannot read the page script {}", path);
  return script;
}

// The program's own arguments, for a restart.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto cmdline = read_file("/proc/self/cmdline");
  if (!cmdline) return args;
  // Each argument ends with a NUL: "a\0b\0" gives "a" from 0 and "b" from 2, then start is 4, the
  // size, and the loop stops. Two NULs in a row keep an empty argument. Text without a final NUL
  // is taken to its end.
  for (std::size_t start = 0; start < cmdline->size();) {
    const auto end = cmdline->find('\0', start);
    args.push_back(cmdline->substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

bool is_link_for_the_system(std::string_view uri) {
  // Schemes outside this list, such as file:, are never handed to the system from a page.
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"})
    if (uri.starts_with(scheme)) return true;
  return false;
}

WebKitWebContext* new_web_context(const config::AppContext& context) {
  const auto dir = data_dir() / "webview";
  const auto data = (dir / "data").string(), cache = (dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  // The web context holds its own reference to the manager, so only the local one is dropped.
  g_object_unref(manager);
  apply_small_page_context(web);
  // The assets are dereferenced unchecked; build_gtk_application refuses a context without them
  // before it makes a GtkApp.
  register_page_scheme(web, *context.assets, context.security_policy);
  return web;
}

class GtkApp final : public App {
 public:
  GtkApp(AppParts parts, const config::AppContext& context)
      : parts_(std::move(parts)),
        context_(context),
        shell_commands_(context.access_rules, plugin_names()),
        tray_(*this),
        shortcuts_(make_x11_shortcuts()) {
    // Asks the main loop for a drain. g_idle_add_full may be called from any thread, and the
    // callback runs on the loop's thread, where GTK may be used.
    queue_ = std::make_shared<MainQueue>([this] {
      g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer self) -> gboolean {
            static_cast<GtkApp*>(self)->queue_->drain();
            return G_SOURCE_REMOVE;
          }, this, nullptr);
    });
    std::vector<std::string> labels;
    // The same records for which ready() creates views, so the bridge knows their labels
    // beforehand.
    for (const auto& record : context_.windows)
      if (record.create) labels.emplace_back(record.label);
    bridge_ = std::make_unique<PageBridge>(
        queue_, [this](CommandCall call, bool from_page) { serve(std::move(call), from_page); }, labels,
        test_hook_script());
    web_context_ = new_web_context(context_);
    if (context_.icon) {
      // The pixbuf uses the bytes in place and has no function to free them, so they must stay
      // valid as long as the icon is in use. A row is icon_size * 4 bytes: four channels of 8 bits
      // for each pixel.
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, config::icon_size,
                                                 config::icon_size, config::icon_size * 4, nullptr, nullptr);
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }

  Result<> initialize_plugins() {
    // Stops at the first failure, leaving later plug-ins uninitialized. This runs before the loop,
    // so plug-ins find no windows yet.
    for (auto& plugin : parts_.plugins)
      if (auto r = plugin->initialize(*this); !r) return std::unexpected("plug-in " + std::string(plugin->name()) + ": " + r.error());
    return {};
  }

  // App. Windows and their operations belong to the main thread, like all of GTK.
  WindowPtr window(std::string_view label) override {
    for (const auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }
  std::vector<WindowPtr> windows() override { return {windows_.begin(), windows_.end()}; }
  StateManager& state() override { return *parts_.state; }

  bool emit(std::string_view event, std::string payload_json) override {
    // The name is checked at once, but the delivery is queued: true means accepted, not that a
    // page has received it. Name and payload are owned by the job, as the caller's view may be
    // gone when it runs.
    if (!is_valid_event_name(event)) return false;
    queue_->push([this, name = std::string(event), payload = std::move(payload_json)] { bridge_->deliver(name, payload); });
    return true;
  }

  // Handled by the event loop after the current work, so that a command asking for the
  // exit is answered first.
  void exit(std::int32_t code) override { request_exit_later(code, false); }
  void restart() override { request_exit_later(restart_exit_code, true); }

  void post(std::move_only_function<void()> job) override { queue_->push(std::move(job)); }

  Result<> open_url(std::string_view url) override {
    GError* error = nullptr;
    // The copy supplies the terminating NUL that a string_view does not promise.
    if (g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) return {};
    // Copied before the error is freed, since the message belongs to it.
    std::string text = error ? error->message : "cannot open the address";
    g_clear_error(&error);
    return std::unexpected(text);
  }

  TrayService& tray() override { return tray_; }
  ShortcutService& shortcuts() override { return *shortcuts_; }

  [[noreturn]] void run(RunEventHook hook) {
    // Set before the loop starts, because ready() reports the Ready event through it.
    hook_ = std::move(hook);
    // Before any event the loop may already hold: the first window is what start-up waits for.
    g_idle_add_full(G_PRIORITY_HIGH, +[](gpointer self) -> gboolean {
      static_cast<GtkApp*>(self)->ready();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
    // Returns after request_exit calls gtk_main_quit. The Exit event must come before exec_self,
    // which on success replaces the process and never comes back.
    gtk_main();
    run_event({RunEventKind::Exit, exit_code_});
    if (restart_) exec_self();
    end_process(exit_code_);
  }

 private:
  std::vector<std::string> plugin_names() const {
    std::vector<std::string> names;
    for (const auto& p : parts_.plugins) names.emplace_back(p->name());
    return names;
  }

  bool opens_clicked_links() const {
    // The first opener plug-in decides; without one, clicked links are not passed on.
    for (const auto& p : parts_.plugins)
      if (auto* opener = dynamic_cast<const OpenerPlugin*>(p.get())) return opener->opens_clicked_links();
    return false;
  }

  void run_event(const RunEvent& event) {
    if (hook_) hook_(*this, event);
  }

  void serve(CommandCall call, bool from_packaged_page) {
    route_page_call(*this, shell_commands_, parts_.command_handler, std::move(call), from_packaged_page);
  }

  // The windows of the records, in record order, then the set-up hook.
  void ready() {
    WebKitWebView* first_view = nullptr;
    WebKitWebView* first_shown = nullptr;
    for (const auto& record : context_.windows) {
      if (!record.create) continue;
      WebKitWebView* view = bridge_->create_view(web_context_, std::string(record.label), first_view);
      if (!first_view) first_view = view;
      // Connected before any page loads, so that the first navigation is checked as well.
      connect_navigation_policy(view);
      windows_.push_back(std::make_shared<GtkShellWindow>(record, view, [this](const std::string& label, Size size) {
        emit(resized_event, json::write(json::Json{{"label", label}, {"width", size.width}, {"height", size.height}}));
      }));
      std::string url = page_url(record.url);
      if (!record.visible) {
        hidden_loads_.emplace_back(view, std::move(url));
        continue;
      }
      // Shown before its page loads: the first load starts WebKit's web and network processes,
      // which on a small machine take the processors from the window manager mapping it.
      (void)windows_.back()->show();
      webkit_web_view_load_uri(view, url.c_str());
      if (!first_shown) first_shown = view;
    }
    // The views share one web process, which runs their pages' work in the order it arrives.
    // The shown page's first view waits for the answers to its start-up calls; the hidden
    // pages load once it has loaded, so that their scripts do not come first.
    if (first_shown)
      g_signal_connect(first_shown, "load-changed", G_CALLBACK(on_first_shown_load_changed), this);
    else
      load_hidden_pages();
    // All windows exist by now, so the hook can look them up, though hidden pages may still be
    // waiting to load. Ready is reported only after the hook returns.
    if (parts_.setup) parts_.setup(*this);
    run_event({RunEventKind::Ready, std::nullopt});
  }

  static void on_first_shown_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;  // also after a failed load
    // Later loads of the same view, such as a reload, would emit the signal again; the hidden
    // pages are to be started once.
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_shown_load_changed), data);
    static_cast<GtkApp*>(data)->load_hidden_pages();
  }

  void load_hidden_pages() {
    for (const auto& [view, url] : hidden_loads_) webkit_web_view_load_uri(view, url.c_str());
    hidden_loads_.clear();
  }

  void connect_navigation_policy(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  }

  // Only the page's own origin may be shown. A link the user opens in a new window goes
  // to the system's handler when the opener handles clicked links.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // FALSE leaves other decisions, such as those about responses, to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* self = static_cast<GtkApp*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // WebKit's pointer may be null, from which a string_view cannot be made.
    const std::string_view uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_origin(uri)) return FALSE;
    // The user gesture is required so that a script cannot start outside programs by itself.
    // Whether or not the link is passed on, the request is then ignored, so no new web view opens;
    // a navigation away from the page's origin ends there too.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && self->opens_clicked_links() &&
        webkit_navigation_action_is_user_gesture(action) && is_link_for_the_system(uri))
      (void)self->open_url(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  void request_exit_later(std::int32_t code, bool restart) {
    struct Request {
      GtkApp* app;
      std::int32_t code;
      bool restart;
    };
    // The low priority puts this behind the queue's drains, which run at G_PRIORITY_DEFAULT. The
    // request lives on the heap until GLib calls the deleter, after the callback has removed its
    // source.
    g_idle_add_full(G_PRIORITY_LOW, +[](gpointer data) -> gboolean {
          const auto& r = *static_cast<Request*>(data);
          r.app->request_exit(r.code, r.restart);
          return G_SOURCE_REMOVE;
        }, new Request{this, code, restart}, +[](gpointer data) { delete static_cast<Request*>(data); });
  }

  void request_exit(std::optional<std::int32_t> code, bool restart) {
    // The first request wins: an exit(1) that follows a restart() is dropped. Setting the flag
    // before the drain and the hook also stops requests made from within them.
    if (exiting_) return;
    exiting_ = true;
    restart_ = restart;
    // The hook receives a missing code as missing, while the process ends with 0.
    exit_code_ = code.value_or(0);
    queue_->drain();  // answers and events queued so far go out first
    run_event({RunEventKind::ExitRequested, code});
    gtk_main_quit();
  }

  [[noreturn]] void exec_self() {
    auto args = own_arguments();
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged and alive until the
    // exec call.
    for (auto& a : args) argv.push_back(a.data());
    if (argv.empty()) argv.push_back(const_cast<char*>("kestrowl"));
    // The exec family finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    exec_own_file(argv.data());
    // Reached only when the exec call failed. The loop has ended by then, so the process can only
    // end, with code 1.
    log("[exit] restart failed: cannot start the program again");
    end_process(1);
  }

  // Declared before shell_commands_, whose initializer calls plugin_names() and so reads the
  // plug-ins; members are initialized in declaration order.
  AppParts parts_;
  config::AppContext context_;
  ShellCommands shell_commands_;
  std::shared_ptr<MainQueue> queue_;
  std::unique_ptr<PageBridge> bridge_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::shared_ptr<GtkShellWindow>> windows_;
  std::vector<std::pair<WebKitWebView*, std::string>> hidden_loads_;  // until the first shown page has loaded
  GtkTray tray_;
  std::unique_ptr<ShortcutService> shortcuts_;
  RunEventHook hook_;
  bool exiting_ = false;
  bool restart_ = false;
  std::int32_t exit_code_ = 0;
};

class GtkApplication final : public Application {
 public:
  explicit GtkApplication(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  AppPtr handle() override { return app_; }
  [[noreturn]] void run(RunEventHook on_run_event) override { app_->run(std::move(on_run_event)); }

 private:
  // Shared with the holders of handle(), so the app lives on while any of them keeps it.
  std::shared_ptr<GtkApp> app_;
};

}  // namespace

Result<std::unique_ptr<Application>> build_gtk_application(AppParts parts, const config::AppContext& context) {
  (void)executable_path();  // before anything can replace the file
  // The X11 backend: window placement, hotkeys and capture need it (XWayland on Wayland).
  ::setenv("GDK_BACKEND", "x11", 1);
  // GDK reads GDK_BACKEND when it opens the display, so the variable must be set before this call.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  if (!context.assets) return std::unexpected(std::string("the context holds no page"));
  auto app = std::make_shared<GtkApp>(std::move(parts), context);
  // On failure the app is dropped here, before its loop has run or any window was made.
  if (auto r = app->initialize_plugins(); !r) return std::unexpected(r.error());
  return std::make_unique<GtkApplication>(std::move(app));
}

}  // namespace kw::shell::gtk
