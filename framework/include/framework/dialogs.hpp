#pragma once
// Message dialogs: a question with a yes and a no button, asked for a page.
//
// Linux: a modal GTK message dialog, transient for the window of the page that asked when that
// window is known, kept above the others; closing it without choosing answers no.
// Sim: every question is recorded and waits until the test answers it.
//
// Thread affinity: main thread. `done` runs on the main thread, exactly once.

#include <functional>
#include <string>

#include "framework/result.hpp"

namespace framework {

enum class DialogKind { Info, Warning, Error };

struct Question {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  std::string yes_label = "Yes";
  std::string no_label = "No";
  // The window whose page asked; the dialog stays over it.
  std::string parent_label;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the question without waiting; `done` gets true for yes, false for no or a dialog
  // closed without an answer, or the reason the dialog could not be shown.
  virtual void ask(Question question, std::function<void(Result<bool>)> done) = 0;
};

}  // namespace framework
