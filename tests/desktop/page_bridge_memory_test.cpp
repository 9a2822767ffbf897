// What delivering events to the pages leaves on this process's heap: the bridge and three real
// web views (under the Xvfb of scripts/with-xvfb), thousands of transcript-sized events, and
// the live bytes of the C heap counted before and after. GLib and WebKit allocate there, so
// operator new alone would not see them.
#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shell/gtk/page_bridge.hpp"
#include "shell/gtk/page_origin.hpp"

using namespace kw;

namespace {

std::int64_t live_heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

// Runs the main loop until `done` holds, for a minute at most.
bool run_until(const std::function<bool()>& done) {
  bool late = false;
  const guint limit = g_timeout_add_seconds(60, +[](gpointer late) -> gboolean {
    *static_cast<bool*>(late) = true;
    return G_SOURCE_REMOVE;
  }, &late);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(limit);
  return done();
}

// Each page counts the events it is given and reports the count when asked.
constexpr const char* page_html = R"(<!doctype html><script>
  let seen = 0;
  Promise.all([
    __KW__.event.listen('transcript', () => { seen += 1; }),
    __KW__.event.listen('report', () => __KW__.invoke('seen', { seen })),
  ]).then(() => __KW__.invoke('ready'));
</script>)";

class Pages {
 public:
  Pages() {
    queue_ = std::make_shared<shell::MainQueue>([this] {
      g_idle_add(+[](gpointer self) -> gboolean {
        static_cast<Pages*>(self)->queue_->drain();
        return G_SOURCE_REMOVE;
      }, this);
    });
    bridge_ = std::make_unique<shell::gtk::PageBridge>(
        queue_, [this](shell::CommandCall call, bool) { serve(std::move(call)); }, labels_, std::nullopt);
    context_ = webkit_web_context_new_ephemeral();
    WebKitWebView* first = nullptr;
    for (const auto& label : labels_) {
      WebKitWebView* view = bridge_->create_view(context_, label, first);
      if (!first) first = view;
      g_object_ref_sink(view);
      webkit_web_view_load_html(view, page_html, shell::gtk::page_url("index.html").c_str());
      views_.push_back(view);
    }
  }
  ~Pages() {
    for (auto* view : views_) {
      gtk_widget_destroy(GTK_WIDGET(view));
      g_object_unref(view);
    }
    g_object_unref(context_);
  }

  bool listening() {
    return run_until([this] { return ready_ == labels_.size(); });
  }

  // Delivers `count` events, then waits until every page has counted them.
  bool deliver(std::size_t count, const std::string& payload) {
    for (std::size_t i = 0; i < count; ++i) bridge_->deliver("transcript", payload);
    delivered_ += count;
    seen_.clear();
    bridge_->deliver("report", "null");
    return run_until([this] {
      if (seen_.size() < labels_.size()) return false;
      for (const auto& [label, seen] : seen_)
        if (seen != delivered_) return false;
      return true;
    });
  }

 private:
  void serve(shell::CommandCall call) {
    const auto& args = std::get<json::Json>(call.args);
    if (call.name == "event|listen") {
      ++listens_;
      call.resolver->resolve(json::Json(listens_));
      return;
    }
    if (call.name == "ready") ++ready_;
    if (call.name == "seen") seen_[call.window_label] = args.at("seen").get<std::size_t>();
    call.resolver->resolve(nullptr);
  }

  const std::vector<std::string> labels_{"overlay", "answer", "settings"};
  std::shared_ptr<shell::MainQueue> queue_;
  std::unique_ptr<shell::gtk::PageBridge> bridge_;
  WebKitWebContext* context_ = nullptr;
  std::vector<WebKitWebView*> views_;
  std::size_t listens_ = 0;
  std::size_t ready_ = 0;
  std::size_t delivered_ = 0;
  std::map<std::string, std::size_t> seen_;
};

}  // namespace

// A transcript event carries up to 4,096 characters of text to each of the three pages,
// several times a second for as long as the user listens: nothing of it may stay behind.
TEST(PageBridge, DeliveredEventsLeaveNothingOnTheHeap) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Pages pages;
  ASSERT_TRUE(pages.listening()) << "the pages did not start listening";
  const std::string payload =
      json::write(json::Json{{"finalTail", std::string(4096, 'x')}, {"finalLen", 4096}, {"partialTail", "y"}, {"freshFrom", 0}});
  // The warm-up is as long as the count, so that whatever GLib and WebKit cache for that
  // many calls in flight has reached its size before the count starts.
  constexpr std::size_t events = 3000;  // about ten minutes of a busy transcript
  ASSERT_TRUE(pages.deliver(events, payload)) << "the pages did not count the warm-up's events";
  const auto before = live_heap_bytes();
  ASSERT_TRUE(pages.deliver(events, payload)) << "the pages did not count every event";
  const auto grown = live_heap_bytes() - before;
  // One payload kept per call would be about 40 MB here.
  EXPECT_LT(grown, 1 << 20) << grown << " bytes more live after " << events << " events to three pages";
}
