// The launcher's start-up for tests: the runtime bootstrapper's link host and the HTTP client's
// root list come from the environment (VELKOR_TEST_RUNTIME_LINK_HOST, VELKOR_TEST_ROOTS: a PEM
// file), so the bootstrap can run against a loopback HTTPS server. Everything else is the launcher.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "shell/settings.h"
#include "shell/startup.h"

int main() {
    velkor::Settings s = velkor::settings();
    if (const char* link = std::getenv("VELKOR_TEST_RUNTIME_LINK_HOST")) s.runtime_link_host = link;
    if (const char* roots = std::getenv("VELKOR_TEST_ROOTS")) {
        std::ifstream in(roots, std::ios::binary);
        s.roots_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    velkor::set_settings(s);
    velkor::run();
    return 0;
}
