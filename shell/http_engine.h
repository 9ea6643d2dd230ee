#pragma once
// An event thread of a client: one curl multi handle (a connection pool) driven by curl_multi_poll.
// Transfers are started, resumed and cancelled by commands posted from any thread; everything
// else of curl's runs on this thread. Redirects are followed here, by the same curl handle with
// the target as the URL parser writes it, so that the target goes out in that form too. A
// transfer that receives nothing for the stall limit while it is not paused is ended here.
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shell/http_client.h"
#include "shell/http_transfer.h"

namespace velkor::http {

// Proxies as the environment names them (upper-case spelling first).
struct Proxies {
    std::string https, http, all, no;
};
Proxies proxies_from_environment();

class Engine {
  public:
    Engine(ClientOptions options, Proxies proxies);
    // Stops and joins the event thread; never call it on that thread.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    enum class Op { start, resume, cancel };
    void post(Op op, std::shared_ptr<Transfer> t);

    // Transfers given to this engine and not ended yet: the caller adds one before it posts
    // `start`; the engine takes it back when the transfer ends or is cancelled.
    int load() const { return load_.load(); }
    void add_load() { load_.fetch_add(1); }
    const std::shared_ptr<PiecePool>& pieces() const { return pieces_; }

  private:
    struct Command {
        Op op;
        std::shared_ptr<Transfer> t;
    };

    void run();
    void apply(Command& c);
    bool begin(const std::shared_ptr<Transfer>& shared);
    void aim(Transfer& t);
    void follow(Transfer& t);
    void end_stalled();
    int hand_over_pieces();
    void release(Transfer& t);
    void fail_before_head(Transfer& t, std::string text);
    void finish(Transfer* raw, CURLcode code);
    void end(Transfer* raw, std::optional<std::string> error);

    ClientOptions options_;
    Proxies proxies_;
    std::string roots_;
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex m_;
    bool stopping_ = false;
    std::vector<Command> queue_;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // event thread only
    std::atomic<int> load_{0};
    const std::shared_ptr<PiecePool> pieces_ = std::make_shared<PiecePool>();
};

}  // namespace velkor::http
