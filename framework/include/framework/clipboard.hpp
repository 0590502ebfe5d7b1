#pragma once
// The system clipboard, plain text only.
//
// Linux: the GTK clipboard (the CLIPBOARD selection, and the PRIMARY selection for
// set_primary_text) of the application's display. The work is
// done on the main thread; the calls wait for it, so they belong on the blocking pool. Text the
// application sets stays pasteable for other applications as long as the main loop runs, since
// the application itself answers their requests.
// Sim: a text in memory, with failure switches.
//
// Thread affinity: any thread except work the main thread waits for. Errors are texts.

#include <string>

#include "framework/result.hpp"

namespace framework {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Whether the clipboard can be reached at all.
  virtual Result<void> open() = 0;
  // Replaces the clipboard's content with text.
  virtual Result<void> set_text(const std::string& text) = 0;
  // Makes text the primary selection, the one terminals paste with Shift+Insert.
  virtual Result<void> set_primary_text(const std::string& text) = 0;
  // The clipboard's text; an error when it holds none or cannot be read.
  virtual Result<std::string> text() = 0;
};

}  // namespace framework
