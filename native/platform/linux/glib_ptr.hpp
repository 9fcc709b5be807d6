#pragma once
// Owning handles for GLib's C objects, so that no early return leaks one.

#include <glib-object.h>

#include <memory>
#include <string>

namespace quelvio::platform::linux_impl {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes an extra reference, for objects handed out with "transfer none".
template <class T>
GObjectPtr<T> ref_object(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

inline std::string take_string(gchar* text) {
    GCharPtr owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

// An out-parameter for functions that report a GError; frees it on scope exit.
class GErrorOut {
public:
    GErrorOut() = default;
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    ~GErrorOut() {
        if (m_error) g_error_free(m_error);
    }
    GError** out() { return &m_error; }
    explicit operator bool() const { return m_error != nullptr; }
    const GError* get() const { return m_error; }
    std::string message() const { return m_error && m_error->message ? m_error->message : "unknown error"; }
    bool matches(GQuark domain, int code) const { return m_error && g_error_matches(m_error, domain, code); }

private:
    GError* m_error = nullptr;
};

struct GVariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GMainContextUnref {
    void operator()(GMainContext* c) const {
        if (c) g_main_context_unref(c);
    }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

struct GSourceUnref {
    void operator()(GSource* s) const {
        if (s) {
            g_source_destroy(s);
            g_source_unref(s);
        }
    }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceUnref>;

}  // namespace quelvio::platform::linux_impl
