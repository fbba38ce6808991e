#include <libsecret/secret.h>

#include "storage/key_store.h"
#include "storage/storage_error.h"

namespace kb::storage {

namespace {

// Items are found by service and account alone: without DONT_MATCH_NAME libsecret would add and match an
// xdg:schema attribute, and an item made by another tool with the same two attributes would be missed.
const SecretSchema* schema() {
  static const SecretSchema value = {"com.marrowgate.kestrelbox.companion.StorageKey",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

// One asynchronous call, driven on a private main context so that it neither runs nor re-enters the
// application's event loop, and cancelled when its time is up. Heap-held: the completion may outlive a
// caller that gave up waiting.
struct Call {
  int references = 2;  // the waiting caller and the completion
  bool done = false;
  bool timedOut = false;
  GAsyncResult* result = nullptr;
  GCancellable* cancellable = g_cancellable_new();

  void release() {
    if (--references > 0) return;
    if (result) g_object_unref(result);
    g_object_unref(cancellable);
    delete this;
  }

  static void completed(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->result = G_ASYNC_RESULT(g_object_ref(result));
    call->done = true;
    call->release();
  }
};

template <typename Start, typename Finish>
auto run(std::chrono::milliseconds timeout, Start start, Finish finish) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto* call = new Call;
  start(call->cancellable, &Call::completed, call);

  GSource* timer = g_timeout_source_new(guint(timeout.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        call->timedOut = true;
        g_cancellable_cancel(call->cancellable);
        return G_SOURCE_REMOVE;
      },
      call, nullptr);
  g_source_attach(timer, context);
  // A cancelled call completes promptly; the second limit only guards against one that never does.
  const gint64 giveUp = g_get_monotonic_time() + (timeout.count() + 2000) * 1000;
  while (!call->done && g_get_monotonic_time() < giveUp) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);

  if (!call->done || call->timedOut) {
    call->release();
    g_main_context_unref(context);
    throw StorageError::keychain(keystatus::kTimedOut, QStringLiteral("the secret store did not answer in time"));
  }
  GError* error = nullptr;
  auto value = finish(call->result, &error);
  call->release();
  g_main_context_unref(context);
  if (error) {
    const std::int32_t code = error->code;
    QString message = QString::fromUtf8(error->message);
    g_error_free(error);
    throw StorageError::keychain(code ? code : keystatus::kUnavailable, QStringLiteral("secret store: ") + message);
  }
  return value;
}

}  // namespace

std::optional<SecretBytes> SecretServiceKeyStore::find(const QString& service, const QString& account) {
  const QByteArray serviceText = service.toUtf8();
  const QByteArray accountText = account.toUtf8();
  SecretValue* value = run(
      timeout_,
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_lookup(schema(), cancellable, callback, data, "service", serviceText.constData(), "account",
                               accountText.constData(), nullptr);
      },
      [](GAsyncResult* result, GError** error) { return secret_password_lookup_binary_finish(result, error); });
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  SecretBytes secret(reinterpret_cast<const std::uint8_t*>(bytes), length);
  secret_value_unref(value);  // libsecret wipes its own copy
  return secret;
}

KeyStore::AddResult SecretServiceKeyStore::add(const QString& service, const QString& account,
                                               const SecretBytes& value) {
  const QByteArray serviceText = service.toUtf8();
  const QByteArray accountText = account.toUtf8();
  SecretValue* secret =
      secret_value_new(reinterpret_cast<const gchar*>(value.data()), gssize(value.size()), "application/octet-stream");
  try {
    run(
        timeout_,
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, kLabel, secret, cancellable, callback, data,
                                       "service", serviceText.constData(), "account", accountText.constData(), nullptr);
        },
        [](GAsyncResult* result, GError** error) { return secret_password_store_finish(result, error); });
  } catch (...) {
    secret_value_unref(secret);
    throw;
  }
  secret_value_unref(secret);
  return AddResult::added;
}

}  // namespace kb::storage
