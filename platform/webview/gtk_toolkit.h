#pragma once
// GTK start-up, shared by the window and the message box.

namespace velkor::webview {

// Initialises GTK once, with the identity given to set_identity; false when there is no display.
bool toolkit_ready();

// Whether set_identity was called (the window otherwise takes its own configuration's identity).
bool identity_set();

}  // namespace velkor::webview
