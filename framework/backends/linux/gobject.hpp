#pragma once
// Owning handles for GLib/GObject values, so every early return releases what it took.

#include <memory>
#include <utility>

#include <glib-object.h>
#include <glib.h>

namespace framework::linux_backend {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

// An owned reference to a GObject (WebKitSettings, GtkWindow, GInputStream, ...).
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" return value).
template <typename T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Takes a new reference of its own.
template <typename T>
GObjectPtr<T> retain(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const {
    if (bytes) g_bytes_unref(bytes);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// An owned reference to a value released by its own unref function (WebKitUserScript,
// WebKitScriptMessageReply, WebKitFeatureList, ...):
//   using UserScriptPtr = OwnedPtr<WebKitUserScript, webkit_user_script_unref>;
template <typename T, void (*Unref)(T*)>
struct UnrefWith {
  void operator()(T* value) const {
    if (value) Unref(value);
  }
};
template <typename T, void (*Unref)(T*)>
using OwnedPtr = std::unique_ptr<T, UnrefWith<T, Unref>>;

// A main-loop source by id, removed with its owner. A callback that ends its own source (it
// answers G_SOURCE_REMOVE) calls forget() first, so the id is not removed a second time.
// Thread affinity: like the ids themselves, any thread; guard it as the id would be guarded.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : id_(id) {}
  ~SourceId() { reset(); }
  SourceId(SourceId&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SourceId& operator=(SourceId&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;

  explicit operator bool() const { return id_ != 0; }
  void reset() {
    if (id_ != 0) g_source_remove(std::exchange(id_, 0));
  }
  void forget() { id_ = 0; }

 private:
  guint id_ = 0;
};

}  // namespace framework::linux_backend
