// The credential store on Linux: the Secret Service (GNOME Keyring, KWallet and others)
// through libsecret. Opening fails when no Secret Service answers on the session bus.
#include <libsecret/secret.h>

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

// Takes the message of a GError and frees it.
std::string take_message(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

class SecretServiceEntry : public CredentialEntry {
 public:
  SecretServiceEntry(SecretService* service, std::string_view service_name, std::string_view user)
      : service_(service), service_name_(service_name), user_(user) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }
  SecretServiceEntry(const SecretServiceEntry&) = delete;
  SecretServiceEntry& operator=(const SecretServiceEntry&) = delete;

  std::expected<std::optional<Blob>, std::string> read() override {
    GError* error = nullptr;
    GHashTable* attributes = make_attributes();
    SecretValue* value = secret_service_lookup_sync(service_, &generic_schema(), attributes, nullptr, &error);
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
    GError* error = nullptr;
    GHashTable* attributes = make_attributes();
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(blob.data()), static_cast<gssize>(blob.size()),
                         "application/octet-stream");
    const std::string label = user_ + "." + service_name_;
    const gboolean stored = secret_service_store_sync(service_, &generic_schema(), attributes,
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (!stored) return std::unexpected(take_message(error, "store failed"));
    return {};
  }

  std::expected<bool, std::string> remove() override {
    GError* error = nullptr;
    GHashTable* attributes = make_attributes();
    const gboolean removed = secret_service_clear_sync(service_, &generic_schema(), attributes, nullptr, &error);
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

  SecretService* service_;
  std::string service_name_;
  std::string user_;
};

class SecretServiceBackend : public CredentialBackend {
 public:
  std::expected<std::unique_ptr<CredentialEntry>, std::string> open(std::string_view service,
                                                                    std::string_view user) override {
    GError* error = nullptr;
    // Opening a session asks the service itself, so an absent service fails here.
    SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!secret_service) return std::unexpected(take_message(error, "no Secret Service"));
    if (error) g_error_free(error);
    return std::make_unique<SecretServiceEntry>(secret_service, service, user);
  }
};

}  // namespace

namespace secret_service {

std::shared_ptr<CredentialBackend> make_credential_backend() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace secret_service

}  // namespace kw::platform
