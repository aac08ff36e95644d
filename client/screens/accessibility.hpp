#pragma once

// What a screen reader makes of the client's own widgets. Qt describes its
// standard widgets itself; this adds the rest:
// - the main window and the secondary windows, plain QWidgets, as windows
//   named by their titles (Qt would offer them as anonymous fillers);
// - each die as a toggle button: name "Würfel 2: 5, gehalten", checked while
//   held, pressed like a click;
// - the live standings as a list whose items are its rows.
namespace wurlix::ui {

// Registers the descriptions with Qt; once per program is enough, more calls
// do nothing.
void install_accessibility();

}  // namespace wurlix::ui
