#pragma once
// The shared state of the commands: the last verified update list and the files it found needed.
#include <mutex>
#include <optional>
#include <vector>

#include "update/records.h"

namespace velkor {

struct App {
    std::optional<Manifest> manifest;
    std::vector<FileEntry> needed;
};

// Held behind one mutex; the lock is taken only to copy values in or out.
struct SharedApp {
    std::mutex mutex;
    App app;
};

}  // namespace velkor
