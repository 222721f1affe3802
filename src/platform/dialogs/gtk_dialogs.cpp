/*
 * Lets a worker thread wait for a folder picker that runs on the GTK main loop, and opens folders
 * through the desktop's handler. pick_folder stores a promise in open_ under a new id, posts the
 * closure that shows the picker, and blocks on the future; the response reaches finish, which
 * fulfils the promise. mutex_ guards open_, next_id_ and closed_. Whoever takes an entry out of
 * open_ is the one to answer it, so each promise is set once.
 */
#include "platform/dialogs/gtk_dialogs.h"

#include <gtk/gtk.h>

namespace melvo::platform {

GtkDialogs::GtkDialogs(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}

GtkDialogs::~GtkDialogs() {
  std::map<std::uint64_t, std::shared_ptr<Answer>> left;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so no new picker can enter open_ once it has been
    // emptied.
    closed_ = true;
    left.swap(open_);
  }
  for (auto& [id, answer] : left) answer->set_value(std::nullopt);
}

// The entry leaves the map under the lock before it is answered, since a second set_value on one
// promise would throw.
void GtkDialogs::finish(std::uint64_t id, std::optional<std::filesystem::path> folder) {
  std::shared_ptr<Answer> answer;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;  // already answered at shutdown
    answer = std::move(it->second);
    open_.erase(it);
  }
  answer->set_value(std::move(folder));
}

std::optional<std::filesystem::path> GtkDialogs::pick_folder() {
  // On the main loop the wait below could never end.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  auto answer = std::make_shared<Answer>();
  auto result = answer->get_future();
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    id = next_id_++;
    open_[id] = answer;
  }
  // Posted after the lock is released. The closure carries the id, not the promise, so a late
  // response simply finds no entry.
  post_([this, id] {
    // No owner window: the picker does not block the main window. The shell outlives every
    // picker: it is destroyed only after the loop has stopped dispatching their answers.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    struct Pick {
      GtkDialogs* self;
      std::uint64_t id;
    };
    // The response arrives after this closure has returned, so Pick lives on the heap; the destroy
    // callback frees it when the handler goes away.
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* pick = static_cast<Pick*>(data);
          std::optional<std::filesystem::path> folder;
          // Cancelling or closing the picker leaves folder empty, which the waiting worker
          // receives as nullopt.
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              folder = std::filesystem::path(name);
              g_free(name);
            }
          }
          pick->self->finish(pick->id, std::move(folder));
          // Drops the reference obtained from gtk_file_chooser_native_new, which has kept the
          // picker alive until now.
          g_object_unref(dialog);
        }),
        new Pick{this, id}, [](gpointer data, GClosure*) { delete static_cast<Pick*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return result.get();
}

std::expected<void, std::string> GtkDialogs::open_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // A relative path is resolved against the working directory, because file_uri expects an
  // absolute one.
  auto absolute = std::filesystem::absolute(folder, ec);
  if (ec) return std::unexpected("open folder: " + ec.message());
  std::string uri = file_uri(absolute);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return std::unexpected("open folder: " + text);
  }
  return {};
}

}  // namespace melvo::platform
