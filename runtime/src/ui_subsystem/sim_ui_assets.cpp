/*
 * Holds the default documents and the tips as string literals and gives the embedded fonts the
 * names the tool UI uses. In the layout, windows are found by the part of their title from "###"
 * on, which is all ImGui hashes, so a title can change in front of it without losing its entry.
 */
#include "ui_subsystem/sim_ui_assets.h"

namespace tessaly_embedded {
// The arrays are declared without a bound, so sizeof cannot be applied to them here and each comes
// with a size variable.
extern const unsigned char ui_font_DejaVuSans_ttf[];
extern const std::size_t ui_font_DejaVuSans_ttf_size;
extern const unsigned char ui_font_DejaVuSans_Bold_ttf[];
extern const std::size_t ui_font_DejaVuSans_Bold_ttf_size;
}  // namespace tessaly_embedded

namespace tessaly::ui_assets {

// The tool windows sit in two columns right of the vertical main menu; the
// composited view fills the rest of the window. Windows of other builds find
// no entry and start where ImGui puts them.
extern const char default_layout[] = R"([Window][Composition]
Pos=809,0
Size=791,1200
Collapsed=0

[Window][Debug##Default]
Pos=60,60
Size=400,400
Collapsed=0

[Window][###settings]
Pos=142,0
Size=302,548
Collapsed=0

[Window][###graphics_details]
Pos=142,550
Size=302,320
Collapsed=0

[Window][###session_capture]
Pos=142,872
Size=302,328
Collapsed=0

[Window][###log]
Pos=142,550
Size=302,650
Collapsed=0

[Window][###device_input]
Pos=446,0
Size=361,700
Collapsed=0

[Window][###input_bindings_v2]
Pos=446,702
Size=361,498
Collapsed=0

[Window][###input_bindings]
Pos=446,702
Size=361,498
Collapsed=0

[Window][###mixed_reality]
Pos=446,702
Size=361,300
Collapsed=0

[Window][###about]
Pos=446,702
Size=361,498
Collapsed=0

[Window][###WelcomePage]
Pos=400,460
Size=800,280
Collapsed=0

[Window][###Tips]
Pos=625,503
Size=350,194
Collapsed=0

)";

// The members of "visible" are window ids; a window without an entry starts hidden. The text is
// parsed at run time, so a syntax error here would only show up then, as an exception.
extern const char default_ui_json[] = R"({
    "visible": {
        "about": false,
        "data_forwarding": true,
        "device": true,
        "device_input": true,
        "graphics_details": true,
        "input_bindings": false,
        "plugin": false,
        "session_capture": true,
        "settings": true,
        "telemetry": false,
        "log": false,
        "mixed_reality": false
    }
}
)";

// The start-up tips, one per line.
extern const char tips[] = R"(
You can use Lumo controllers to control the Tessaly! Look for the data forwarding window in the menu bar to get started.
You can record and replay an action clip from the "Record & Replay" window!
Tessaly supports three input modes: keyboard/mouse, Xbox controller and Lumo controllers.
You can double-click the right mouse button to enter the rotation mode.
You can double-click the mouse scroll wheel to hold the grip button, and double-click it again to release.
You can hold the mouse scroll wheel to move in the vertical plane, and scroll the wheel to move in the z-axis.
You can inspect composition layers and swapchains using the "Graphics Details" window.
)";

// sizeof also counts the literal's terminating zero, hence the minus one: "abc" has sizeof 4 and
// size 3.
extern const std::size_t default_layout_size = sizeof(default_layout) - 1;
// The tips begin and end with a line break, so splitting them at line breaks yields an empty first
// and last piece.
extern const std::size_t tips_size = sizeof(tips) - 1;
extern const std::size_t default_ui_json_size = sizeof(default_ui_json) - 1;

extern const unsigned char* const font = tessaly_embedded::ui_font_DejaVuSans_ttf;
// Binding a reference reads no value, so this holds whatever order the source files are
// initialised in.
const std::size_t& font_size = tessaly_embedded::ui_font_DejaVuSans_ttf_size;
extern const unsigned char* const font_bold = tessaly_embedded::ui_font_DejaVuSans_Bold_ttf;
const std::size_t& font_bold_size = tessaly_embedded::ui_font_DejaVuSans_Bold_ttf_size;

}  // namespace tessaly::ui_assets
