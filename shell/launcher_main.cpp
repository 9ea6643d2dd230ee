#include "shell/startup.h"

int main() {
    velkor::run();
    return 0;
}
