// Prints the script injected into every document, for the page tests in Chromium.
#include <cstdio>

#include "platform/webview/shell_script.h"

int main() {
    return std::fputs(velkor::webview::shell_script(), stdout) < 0 ? 1 : 0;
}
