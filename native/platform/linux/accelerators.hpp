#pragma once
// Shortcuts as the shell writes them ("Ctrl+N", "Ctrl+,", "F11") in GTK's notation.

#include <optional>
#include <string>
#include <string_view>

namespace quelvio::platform::linux_impl {

// "Ctrl+N" → "<Control>n", "Ctrl+Shift+," → "<Control><Shift>comma", "F11" → "F11".
// Modifiers: Ctrl, Shift, Alt, Super. nullopt for a text GTK would not accept.
std::optional<std::string> gtk_accelerator(std::string_view shortcut);

}  // namespace quelvio::platform::linux_impl
