#include "accelerators.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quelvio::platform::linux_impl {

std::optional<std::string> gtk_accelerator(std::string_view shortcut) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kModifiers{{
        {"Ctrl", "<Control>"},
        {"Shift", "<Shift>"},
        {"Alt", "<Alt>"},
        {"Super", "<Super>"},
    }};
    std::string result;
    std::string_view rest = shortcut;
    // Every part before the last "+" is a modifier; the key itself may be "+" (for "Ctrl++").
    for (std::size_t plus = rest.find('+'); plus != std::string_view::npos && plus + 1 < rest.size();
         plus = rest.find('+')) {
        std::string_view part = rest.substr(0, plus);
        auto modifier = std::find_if(kModifiers.begin(), kModifiers.end(),
                                     [&](const auto& known) { return known.first == part; });
        if (modifier == kModifiers.end()) return std::nullopt;
        result += modifier->second;
        rest.remove_prefix(plus + 1);
    }
    if (rest.empty()) return std::nullopt;

    if (rest.size() == 1) {
        // A printable character: GTK names it by its key symbol ("comma", "n").
        guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(rest.front())));
        const char* name = gdk_keyval_name(keyval);
        if (!name || (rest.front() & 0x80)) return std::nullopt;
        result += name;
    } else {
        // A named key: F11, Escape, Delete.
        if (!std::all_of(rest.begin(), rest.end(), [](char c) { return g_ascii_isalnum(c) || c == '_'; }))
            return std::nullopt;
        result += rest;
    }
    guint key = 0;
    GdkModifierType modifiers{};
    if (!gtk_accelerator_parse(result.c_str(), &key, &modifiers) || key == 0) return std::nullopt;
    return result;
}

}  // namespace quelvio::platform::linux_impl
