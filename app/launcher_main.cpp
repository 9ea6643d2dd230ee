/*
 * Entry point: runs the launcher and exits with code 0 whenever run returns.
 */
#include "app/startup.h"

int main() {
    velkor::run();
    return 0;
}
