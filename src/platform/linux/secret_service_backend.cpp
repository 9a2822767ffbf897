// The credential store on Linux: the Secret Service (GNOME Keyring, KWallet and others)
// through libsecret. Opening fails when no Secret Service answers on the session bus.
//
// Many desktops run no keyring daemon, and a bus may start one that never answers: libsecret's
// blocking calls then wait for the bus's own time-outs, 25 s each. So every call here is one of
// libsecret's asynchronous ones, carried to its end on the backend's own main context, and
// cancelled at its deadline.
#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/secret_service_backend.hpp"

namespace kw::platform {

namespace {

const SecretSchema& generic_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

constexpr const char* no_answer = "the Secret Service did not answer in time";

// The error of a call: its deadline's text when the deadline cancelled it. Frees the error.
std::string take_message(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) text = no_answer;
  if (error) g_error_free(error);
  return text;
}

// The main context every libsecret call of the backend runs on: libsecret delivers each
// completion, and the proxies it keeps deliver their signals, to the context that was the
// thread's default when they began. One call at a time holds it.
class StoreContext {
 public:
  StoreContext() : context_(g_main_context_new()) {}
  ~StoreContext() { g_main_context_unref(context_); }
  StoreContext(const StoreContext&) = delete;
  StoreContext& operator=(const StoreContext&) = delete;

  // Starts `start(cancellable, callback, data)` and runs the context on this thread until
  // the call completes; at `deadline` it is cancelled, which completes it. The caller
  // finishes the call with the result given and unrefs it.
  template <class Start>
  GAsyncResult* finish_by(Deadline deadline, Start start) {
    std::lock_guard lock(mutex_);
    g_main_context_push_thread_default(context_);
    GCancellable* cancellable = g_cancellable_new();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, left.count())));
    g_source_set_callback(timer, cancel, cancellable, nullptr);
    g_source_attach(timer, context_);
    GAsyncResult* result = nullptr;
    start(cancellable, on_done, &result);
    while (result == nullptr) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context_);
    return result;
  }

 private:
  static gboolean cancel(gpointer cancellable) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
  }

  static void on_done(GObject*, GAsyncResult* result, gpointer out) {
    *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(result));
  }

  std::mutex mutex_;
  GMainContext* context_;
};

class SecretServiceEntry : public CredentialEntry {
 public:
  SecretServiceEntry(std::shared_ptr<StoreContext> context, SecretService* service, std::string_view service_name,
                     std::string_view user, Deadline deadline)
      : context_(std::move(context)), service_(service), service_name_(service_name), user_(user), deadline_(deadline) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }
  SecretServiceEntry(const SecretServiceEntry&) = delete;
  SecretServiceEntry& operator=(const SecretServiceEntry&) = delete;

  std::expected<std::optional<Blob>, std::string> read() override {
    GHashTable* attributes = make_attributes();
    GAsyncResult* result = context_->finish_by(deadline_, [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
      secret_service_lookup(service_, &generic_schema(), attributes, c, done, data);
    });
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_finish(service_, result, &error);
    g_object_unref(result);
    g_hash_table_unref(attributes);
    if (error) return std::unexpected(take_message(error, "lookup failed"));
    if (!value) return std::optional<Blob>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    Blob blob(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return std::optional<Blob>(std::move(blob));
  }

  std::expected<void, std::string> write(const Blob& blob) override {
    GHashTable* attributes = make_attributes();
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(blob.data()), static_cast<gssize>(blob.size()),
                         "application/octet-stream");
    const std::string label = user_ + "." + service_name_;
    GAsyncResult* result = context_->finish_by(deadline_, [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
      secret_service_store(service_, &generic_schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value, c,
                           done, data);
    });
    GError* error = nullptr;
    const gboolean stored = secret_service_store_finish(service_, result, &error);
    g_object_unref(result);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (!stored) return std::unexpected(take_message(error, "store failed"));
    return {};
  }

  std::expected<bool, std::string> remove() override {
    GHashTable* attributes = make_attributes();
    GAsyncResult* result = context_->finish_by(deadline_, [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
      secret_service_clear(service_, &generic_schema(), attributes, c, done, data);
    });
    GError* error = nullptr;
    const gboolean removed = secret_service_clear_finish(service_, result, &error);
    g_object_unref(result);
    g_hash_table_unref(attributes);
    if (error) return std::unexpected(take_message(error, "delete failed"));
    return removed != FALSE;
  }

 private:
  GHashTable* make_attributes() const {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<gchar*>("service"), const_cast<gchar*>(service_name_.c_str()));
    g_hash_table_insert(attributes, const_cast<gchar*>("username"), const_cast<gchar*>(user_.c_str()));
    return attributes;
  }

  std::shared_ptr<StoreContext> context_;
  SecretService* service_;
  std::string service_name_;
  std::string user_;
  Deadline deadline_;
};

class SecretServiceBackend : public CredentialBackend {
 public:
  std::expected<std::unique_ptr<CredentialEntry>, std::string> open(std::string_view service, std::string_view user,
                                                                    Deadline deadline) override {
    // Opening a session asks the service itself, so an absent or silent service fails here.
    GAsyncResult* result = context_->finish_by(deadline, [](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
      secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, done, data);
    });
    GError* error = nullptr;
    SecretService* secret_service = secret_service_get_finish(result, &error);
    g_object_unref(result);
    if (!secret_service) return std::unexpected(take_message(error, "no Secret Service"));
    if (error) g_error_free(error);
    return std::make_unique<SecretServiceEntry>(context_, secret_service, service, user, deadline);
  }

 private:
  std::shared_ptr<StoreContext> context_ = std::make_shared<StoreContext>();
};

}  // namespace

namespace secret_service {

std::shared_ptr<CredentialBackend> make_credential_backend() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace secret_service

}  // namespace kw::platform
