// The reference of the desktop budgets: a minimal GTK + WebKitGTK program that opens the
// program's built page in three views, in frameless transparent windows of the sizes and
// labels the program's windows have (the first shown at start, the others when the page shows
// them), served from a custom scheme out of the build's page folder as the program serves it
// from its compiled table. As in the program, the hidden windows' pages start to load once the
// first window's page has loaded, and the events for a page are held until its scripts have
// subscribed ("subscribed <label>" from the page script), then delivered in order. Plain
// WebKit defaults: a web process per view, the default cache model, settings and compositing
// policy. With --client-settings it takes the program's settings instead (the views related,
// so that they share one web process, and the settings of shell/gtk/web_settings.hpp,
// accelerated compositing among them where a compositor runs at start), to show what the
// settings buy and what the program adds on top.
//
// A page script stands in for the program's native side (bench/reference-page.js): it is
// called in each page with the window's label, every label and the setup text. Its messages
// to this program, on the "kwReference" handler, are plain text:
//   show <label> | hide <label> | size <label> <width> <height> | move <label> <x> <y>
//   emit <event> <payload JSON>   delivered to every page, as the program delivers events
//   report <text>                 written on standard output, a line each
//   ask <request body JSON>       posted to the service as the program asks for an answer
//   subscribed <label>            that page's scripts have run: its events need no holding
//
// With --service <port> it keeps one connection to the service on 127.0.0.1:<port>, as the
// program keeps its own: each `ask` writes the program's answer request on it, and the reply's
// events are delivered to every page as they come (`answer-token` with each piece, then
// `answer-done`), read on the main loop as soon as the socket has them: the shortest way a
// program of this kind has from the service to its pages.
//
// With --answer-key it takes Ctrl+Alt+J as a global hotkey (a grab on the root window, as the
// program takes its hotkeys) and delivers each press to every page as the program's answer
// hotkey: the event `hotkey` with "answer".
//
// Usage: kw_webkit_reference <page folder> <page script> <setup JSON> [--client-settings]
// [--answer-key] [--service <port>]. Runs until killed.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <glib-unix.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/web_settings.hpp"

namespace {

std::string folder;

const char* mime_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  gchar* contents = nullptr;
  gsize length = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((folder + (path == "/" ? "/index.html" : path)).c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime_of(path));
  g_object_unref(stream);
}

struct Record {
  const char* label;
  const char* title;
  int x, y, width, height;
};
constexpr Record records[] = {
    {"overlay", "Reference 1", 60, 60, 880, 480},
    {"answer", "Reference 2", 60, 312, 880, 520},
    {"settings", "Reference 3", 60, 120, 880, 560},
};

struct PageWindow {
  std::string label;
  GtkWindow* window;
  WebKitWebView* view;
  bool subscribed = false;
  std::vector<std::pair<std::string, std::string>> held;  // events until then
};
std::vector<PageWindow> windows;

PageWindow* page_window(const std::string& label) {
  for (auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

GtkWindow* window_of(const std::string& label) {
  const PageWindow* w = page_window(label);
  return w ? w->window : nullptr;
}

void deliver_to(PageWindow& w, const std::string& event, const std::string& payload) {
  if (!w.subscribed) {
    w.held.emplace_back(event, payload);
    return;
  }
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "event", "s", event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
  webkit_web_view_call_async_javascript_function(w.view, "__kwReferenceDeliver__(event, payload);", -1,
                                                 g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

void deliver(const std::string& event, const std::string& payload) {
  for (auto& w : windows) deliver_to(w, event, payload);
}

void deliver_held(PageWindow& w) {
  w.subscribed = true;
  for (const auto& [event, payload] : std::exchange(w.held, {})) deliver_to(w, event, payload);
}

// The connection to the service and what it has sent that is not read yet.
struct Service {
  int socket = -1;
  std::uint16_t port = 0;
  std::string received;
  bool in_body = false;  // the reply's head has been read
  std::string line;      // the event line being put together from the body's chunks
} service;

bool connect_service(std::uint16_t port) {
  service.port = port;
  service.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (service.socket < 0 || ::connect(service.socket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  const int on = 1;
  setsockopt(service.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

void ask(const std::string& body) {
  const std::string request = "POST /interview/answer-text HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) +
                              "\r\nAuthorization: Bearer access-bench\r\nContent-Type: application/json\r\n"
                              "Accept: text/event-stream\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(service.socket, request.data() + sent, request.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// An event line of the reply: data: {"delta":"<text>"} or data: {"done":true}. The delta's
// value is already the JSON text of the token's payload.
void take_event_line(const std::string& line) {
  const std::string delta = "\"delta\":";
  if (const auto at = line.find(delta); at != std::string::npos) {
    const auto value = at + delta.size();
    deliver("answer-token", line.substr(value, line.rfind('}') - value));
  } else if (line.find("\"done\"") != std::string::npos) {
    deliver("answer-done", "\"\"");
  }
}

// Takes the head of each reply, then its chunks, whose bytes are event lines.
void take_received() {
  auto& in = service.received;
  for (;;) {
    if (!service.in_body) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      in.erase(0, end + 4);
      service.in_body = true;
      continue;
    }
    const auto size_end = in.find("\r\n");
    if (size_end == std::string::npos) return;
    const std::size_t size = std::strtoul(in.c_str(), nullptr, 16);
    if (in.size() < size_end + 2 + size + 2) return;
    if (size == 0) {
      service.in_body = false;  // the last chunk: the connection waits for the next request
      in.erase(0, size_end + 4);
      continue;
    }
    for (char c : std::string_view(in).substr(size_end + 2, size)) {
      if (c != '\n') {
        service.line += c;
        continue;
      }
      take_event_line(service.line);
      service.line.clear();
    }
    in.erase(0, size_end + 2 + size + 2);
  }
}

gboolean on_service_readable(gint fd, GIOCondition, gpointer) {
  char bytes[16384];
  const ssize_t n = ::read(fd, bytes, sizeof bytes);
  if (n <= 0) return G_SOURCE_REMOVE;
  service.received.append(bytes, static_cast<std::size_t>(n));
  take_received();
  return G_SOURCE_CONTINUE;
}

void obey(const std::string& message) {
  std::istringstream in(message);
  std::string op, label;
  in >> op;
  if (op == "report") {
    std::printf("%s\n", message.substr(std::min(message.size(), op.size() + 1)).c_str());
    std::fflush(stdout);
    return;
  }
  if (op == "emit") {
    std::string event;
    in >> event;
    std::string payload;
    std::getline(in >> std::ws, payload);
    deliver(event, payload);
    return;
  }
  if (op == "subscribed") {
    in >> label;
    if (PageWindow* w = page_window(label)) deliver_held(*w);
    return;
  }
  if (op == "ask") {
    std::string body;
    std::getline(in >> std::ws, body);
    if (service.socket >= 0) ask(body);
    return;
  }
  in >> label;
  GtkWindow* window = window_of(label);
  if (!window) return;
  int a = 0, b = 0;
  if (op == "show") gtk_widget_show(GTK_WIDGET(window));
  if (op == "hide") gtk_widget_hide(GTK_WIDGET(window));
  if (op == "size" && in >> a >> b) gtk_window_resize(window, a, b);
  if (op == "move" && in >> a >> b) gtk_window_move(window, a, b);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer) {
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    obey(text);
    g_free(text);
  }
  return FALSE;  // WebKit answers with undefined
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

WebKitUserContentManager* new_content(const std::string& script, const std::string& label, const std::string& setup) {
  std::string labels = "[";
  for (const auto& r : records) labels += (labels.size() > 1 ? "," : "") + quoted(r.label);
  labels += "]";
  const std::string source = script + "(" + quoted(label) + ", " + labels + ", " + setup + ");";
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* user_script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kwReference", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kwReference", G_CALLBACK(on_message), nullptr);
  return content;
}

WebKitWebView* new_view(WebKitUserContentManager* content, WebKitWebView* related, bool client_settings) {
  if (!client_settings) return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_settings_new();
  kw::shell::gtk::apply_small_page_settings(settings);
  if (gdk_screen_is_composited(gdk_screen_get_default())) kw::shell::gtk::use_accelerated_compositing(settings);
  auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                      "user-content-manager", content, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                                      "user-content-manager", content, nullptr));
  g_object_unref(settings);
  return view;
}

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
  if (static_cast<XEvent*>(native)->type != KeyPress) return GDK_FILTER_CONTINUE;
  deliver("hotkey", "\"answer\"");
  return GDK_FILTER_REMOVE;
}

void grab_answer_key() {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XGrabKey(dpy, XKeysymToKeycode(dpy, XK_j), ControlMask | Mod1Mask, DefaultRootWindow(dpy), False, GrabModeAsync,
           GrabModeAsync);
  gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
}

constexpr const char* page_url = "kwref://localhost/index.html";

// The hidden windows' pages, once the first window's page has loaded (also after a failure).
void on_first_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load_changed), nullptr);
  for (const auto& w : windows)
    if (w.view != view) webkit_web_view_load_uri(w.view, page_url);
}

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 4; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

const char* value_of(int argc, char** argv, const char* flag) {
  for (int i = 4; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return argv[i + 1];
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <page folder> <page script> <setup JSON> [--client-settings] [--answer-key] [--service <port>]\n",
                 argv[0]);
    return 2;
  }
  folder = argv[1];
  gchar* script = nullptr;
  if (!g_file_get_contents(argv[2], &script, nullptr, nullptr)) {
    std::fprintf(stderr, "cannot read the page script %s\n", argv[2]);
    return 2;
  }
  const std::string setup = argv[3];
  const bool client_settings = has_flag(argc, argv, "--client-settings");
  gtk_init(nullptr, nullptr);
  if (has_flag(argc, argv, "--answer-key")) grab_answer_key();
  if (const char* port = value_of(argc, argv, "--service")) {
    if (!connect_service(static_cast<std::uint16_t>(std::atoi(port)))) {
      std::fprintf(stderr, "cannot connect to the service on port %s\n", port);
      return 2;
    }
    g_unix_fd_add(service.socket, G_IO_IN, on_service_readable, nullptr);
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  if (client_settings) kw::shell::gtk::apply_small_page_context(context);
  webkit_web_context_register_uri_scheme(context, "kwref", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "kwref");

  WebKitWebView* first = nullptr;
  windows.reserve(std::size(records));
  for (const auto& r : records) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), r.title);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    WebKitUserContentManager* content = new_content(script, r.label, setup);
    WebKitWebView* view = new_view(content, first, client_settings);
    g_object_unref(content);  // the view holds it
    if (!first) first = view;
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    gtk_window_set_default_size(GTK_WINDOW(window), r.width, r.height);
    gtk_window_move(GTK_WINDOW(window), r.x, r.y);
    windows.push_back({r.label, GTK_WINDOW(window), view});
    if (view == first) {
      gtk_widget_show(window);
      webkit_web_view_load_uri(view, page_url);
      g_signal_connect(view, "load-changed", G_CALLBACK(on_first_load_changed), nullptr);
    }
  }
  g_free(script);
  gtk_main();
}
