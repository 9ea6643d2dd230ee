// The client and its responses over the event threads of http_engine.h: a request posts its
// transfer to one of them and waits for the head; a response hands over the body piece by piece.
#include "shell/http_client.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "shell/http_engine.h"
#include "shell/http_errors.h"
#include "shell/http_transfer.h"
#include "shell/http_url.h"
#include "shell/settings.h"

namespace velkor {
namespace {

using http::Engine;
using http::PieceResult;
using http::Transfer;

class CurlResponse final : public HttpResponse {
  public:
    CurlResponse(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t)
        : engine_(std::move(engine)), t_(std::move(t)) {}
    ~CurlResponse() override { engine_->post(Engine::Op::cancel, t_); }

    int status() const override { return t_->status; }

    std::expected<void, std::string> check_status() const override {
        if (t_->status >= 400 && t_->status <= 599)
            return std::unexpected(http::status_error(t_->status, t_->reason, t_->effective_url));
        return {};
    }

    std::optional<std::string> header(std::string_view name) const override {
        for (const auto& [key, value] : t_->response_headers)
            if (http::same_header_name(key, name)) return value;
        return std::nullopt;
    }

    asio::awaitable<PieceResult> next_piece() override {
        // The initiation holds plain pointers only: GCC 12 destroys owning captures of a lambda
        // made inside a co_await expression twice. This frame keeps both objects alive.
        Engine* engine = engine_.get();
        std::shared_ptr<Transfer>* transfer = &t_;
        PieceResult result =
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(PieceResult)>(
                [engine, transfer](auto handler) {
                    const std::shared_ptr<Transfer>& t = *transfer;
                    auto done = http::make_completion<PieceResult>(std::move(handler));
                    std::unique_lock lock(t->m);
                    if (!t->pending.empty()) {
                        std::string piece = std::move(t->pending);
                        t->pending.clear();
                        // The event thread clears `paused` when it resumes the transfer, so the
                        // stall limit never counts the time until then.
                        const bool resume = t->paused;
                        lock.unlock();
                        if (resume) engine->post(Engine::Op::resume, t);
                        done(PieceResult(std::move(piece)));
                    } else if (t->finished) {
                        PieceResult end = t->failed ? PieceResult(std::unexpected(t->error))
                                                    : PieceResult(std::nullopt);
                        lock.unlock();
                        done(std::move(end));
                    } else {
                        t->piece_waiter = std::move(done);
                    }
                },
                asio::use_awaitable);
        co_return result;
    }

    asio::awaitable<std::expected<std::string, std::string>> bytes(size_t cap) override {
        std::string body;
        for (;;) {
            auto piece = co_await next_piece();
            if (!piece) co_return std::unexpected(piece.error());
            if (!*piece) co_return body;
            if ((*piece)->size() > cap - body.size())
                co_return std::unexpected(http::cap_error(cap, t_->effective_url));
            body += **piece;
        }
    }

    std::function<void(std::string)> recycler() const override {
        return [kept = std::weak_ptr<http::PiecePool>(t_->pool)](std::string piece) {
            if (const auto pool = kept.lock()) pool->give(std::move(piece));
        };
    }

  private:
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<Transfer> t_;
};

// Up to this many event threads per client, each with its own connection pool: one thread
// decrypting every transfer's TLS records is the ceiling of several large downloads.
constexpr size_t kMaxLanes = 4;

class CurlClient final : public HttpClient {
  public:
    explicit CurlClient(ClientOptions options)
        : options_(std::move(options)), proxies_(http::proxies_from_environment()) {
        lanes_.push_back(std::make_shared<Engine>(options_, proxies_));
    }

    asio::awaitable<std::expected<std::unique_ptr<HttpResponse>, std::string>> get(
        std::string url, std::optional<std::string> range) override {
        const auto parsed = http::parse_url(url);
        if (!parsed) co_return std::unexpected(http::builder_error(""));
        if (parsed->scheme != "http" && parsed->scheme != "https")
            co_return std::unexpected(http::builder_error(parsed->text));
        auto t = std::make_shared<Transfer>();
        t->current_url = parsed->text;
        t->scheme = parsed->scheme;
        t->range = std::move(range);
        auto engine = lane();
        t->pool = engine->pieces();
        Engine* raw_engine = engine.get();
        std::shared_ptr<Transfer>* transfer = &t;  // plain pointers only, as in next_piece
        std::optional<std::string> error =
            co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::optional<std::string>)>(
                [raw_engine, transfer](auto handler) {
                    {
                        std::lock_guard lock((*transfer)->m);
                        (*transfer)->head_waiter =
                            http::make_completion<std::optional<std::string>>(std::move(handler));
                    }
                    raw_engine->post(Engine::Op::start, *transfer);
                },
                asio::use_awaitable);
        if (error) co_return std::unexpected(std::move(*error));
        co_return std::make_unique<CurlResponse>(engine, t);
    }

  private:
    // The least busy event thread, counted as busier by one; a new one while every thread is busy
    // and there is room. An idle thread keeps the connections of its earlier transfers for reuse.
    std::shared_ptr<Engine> lane() {
        std::lock_guard lock(m_);
        std::shared_ptr<Engine> best;
        for (const auto& engine : lanes_)
            if (!best || engine->load() < best->load()) best = engine;
        if (best->load() > 0 && lanes_.size() < kMaxLanes) {
            best = std::make_shared<Engine>(options_, proxies_);
            lanes_.push_back(best);
        }
        best->add_load();
        return best;
    }

    const ClientOptions options_;
    const http::Proxies proxies_;
    std::mutex m_;
    std::vector<std::shared_ptr<Engine>> lanes_;
};

}  // namespace

std::shared_ptr<HttpClient> make_http_client(const ClientOptions& options) {
    return std::make_shared<CurlClient>(options);
}

std::shared_ptr<HttpClient> http_client() {
    return make_http_client(ClientOptions{.user_agent = kUserAgent,
                                          .connect_timeout_ms = 15000,
                                          .stall_limit = settings().stall_limit});
}

}  // namespace velkor
