// Shortcuts written the shell's way, read in GTK's notation.

#include "platform/linux/accelerators.hpp"

#include <gtest/gtest.h>

namespace quelvio::platform::linux_impl {
namespace {

TEST(GtkAccelerator, ReadsModifiersCharactersAndNamedKeys) {
    struct Case {
        const char* shortcut;
        const char* gtk;
    };
    for (const Case& c :
         {Case{"Ctrl+N", "<Control>n"}, Case{"Ctrl+,", "<Control>comma"},
          Case{"Ctrl+Shift+?", "<Control><Shift>question"}, Case{"Alt+Super+1", "<Alt><Super>1"},
          Case{"Ctrl++", "<Control>plus"}, Case{"F11", "F11"}, Case{"Escape", "Escape"}}) {
        SCOPED_TRACE(c.shortcut);
        EXPECT_EQ(gtk_accelerator(c.shortcut), std::optional<std::string>(c.gtk));
    }
}

TEST(GtkAccelerator, RefusesWhatGtkWouldNotRead) {
    for (const char* shortcut : {"", "Ctrl+", "+N", "Control+N", "Ctrl+Hyper+N", "Ctrl+NoSuchKey",
                                 "Ctrl+\xc3\xa9", "Ctrl+<Shift>n"}) {
        SCOPED_TRACE(shortcut);
        EXPECT_EQ(gtk_accelerator(shortcut), std::nullopt);
    }
}

}  // namespace
}  // namespace quelvio::platform::linux_impl
