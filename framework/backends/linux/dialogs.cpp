// Message dialogs on GTK: a modal message dialog with the question's own button labels.
#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "backend.hpp"
#include "desktop_services.hpp"

namespace framework::linux_backend {

namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
    case DialogKind::Info:
      break;
  }
  return GTK_MESSAGE_QUESTION;
}

// The application's toplevel that carries this label as its role (every web window does).
GtkWindow* window_with_role(const std::string& label) {
  if (label.empty()) return nullptr;
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* role = gtk_window_get_role(window);
    if (role != nullptr && label == role && gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = window;
      break;
    }
  }
  g_list_free(toplevels);
  return found;
}

struct Pending {
  std::function<void(Result<bool>)> done;
};

class GtkDialogs final : public Dialogs {
 public:
  void ask(Question question, std::function<void(Result<bool>)> done) override {
    GtkWindow* parent = window_with_role(question.parent_label);
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               message_type(question.kind), GTK_BUTTONS_NONE, "%s",
                               question.title.empty() ? question.message.c_str() : question.title.c_str());
    if (!question.title.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), question.no_label.c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), question.yes_label.c_str(), GTK_RESPONSE_YES);
    // A destructive question is not answered yes by a stray Enter.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    if (parent == nullptr) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    auto* pending = new Pending{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkDialogs::on_response), pending);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

 private:
  // Every way a dialog ends (a button, Escape, the window's close control) comes here once.
  static void on_response(GtkDialog* dialog, gint response, gpointer data) {
    guarded([&] {
      std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
      g_signal_handlers_disconnect_by_data(dialog, data);
      gtk_widget_destroy(GTK_WIDGET(dialog));
      pending->done(response == GTK_RESPONSE_YES);
    });
  }
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs() { return std::make_unique<GtkDialogs>(); }

}  // namespace framework::linux_backend
