#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Net/HttpSession.hpp"

namespace tolvane::test {

// An HttpSession that sends nothing: it records each request and answers
// with scripted replies (by default an empty 200 from the asked URL). Like
// the real one it refuses unsafe headers, honours a stop request and cuts a
// body at maxBodyBytes + 1.
class FakeHttpSession final : public HttpSession {
public:
    HttpResponse perform(const HttpRequest& request, std::stop_token stop) const override {
        for (const auto& [name, value] : request.headers) {
            if (!isSafeHeader(name, value)) throw std::invalid_argument("unsafe header");
        }
        throwIfCancelled(stop);
        std::function<HttpResponse(const HttpRequest&)> answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (!replies_.empty()) {
                answer = std::move(replies_.front());
                replies_.pop_front();
            }
        }
        HttpResponse reply;
        if (answer) {
            reply = answer(request);
        } else {
            reply.status = 200;
        }
        if (reply.url.empty()) reply.url = request.url;
        // Streaming callers get the headers, then the body in 64 KiB chunks, as from the wire.
        if (request.onResponse && !request.onResponse(reply.status, reply.headers)) {
            reply.body.clear();
            reply.bodyComplete = false;
            return reply;
        }
        if (request.onBodyData) {
            const std::string body = std::move(reply.body);
            reply.body.clear();
            for (std::size_t at = 0; at < body.size(); at += 65536) {
                if (!request.onBodyData(std::string_view(body).substr(at, 65536))) {
                    reply.bodyComplete = false;
                    break;
                }
            }
            return reply;
        }
        if (request.maxBodyBytes && reply.body.size() > *request.maxBodyBytes) {
            reply.body.resize(static_cast<std::size_t>(*request.maxBodyBytes + 1));
            reply.bodyComplete = false;
        }
        return reply;
    }

    // Queues one reply for the next request.
    void reply(int status, std::string body, HttpHeaders headers = {}, std::string url = {}) {
        HttpResponse response;
        response.status = status;
        response.body = std::move(body);
        response.headers = std::move(headers);
        response.url = std::move(url);
        replyWith([response](const HttpRequest&) { return response; });
    }
    void replyWith(std::function<HttpResponse(const HttpRequest&)> answer) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(answer));
    }

    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<HttpRequest> requests_;
    mutable std::deque<std::function<HttpResponse(const HttpRequest&)>> replies_;
};

}  // namespace tolvane::test
