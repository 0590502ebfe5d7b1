#pragma once
// The web engine's picture of the visible part of a web view, for the desktop tests that look at
// what a page shows (pixel checks, and PNG files for a person to look at).
//
// Thread affinity: main thread (the toolkit's); `done` runs there too.

#include <webkit2/webkit2.h>

#include <cairo.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace wexlor::desktop {

struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
// Owns the picture (a reference the engine handed over).
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

// Asks for the picture; done gets it, or none and the engine's reason ("" when it gave none).
void request_snapshot(WebKitWebView* view, WebKitSnapshotOptions options,
                      std::function<void(Surface, const std::string& error)> done);

// request_snapshot, turning the main loop until the picture came or the timeout passed. None
// when no picture came; why then says the engine's reason when it gave one.
Surface snapshot_now(WebKitWebView* view, WebKitSnapshotOptions options, std::chrono::milliseconds timeout,
                     std::string& why);

// Writes the picture as a PNG file, its folder made first.
void save_png(cairo_surface_t* surface, const std::filesystem::path& png);

}  // namespace wexlor::desktop
