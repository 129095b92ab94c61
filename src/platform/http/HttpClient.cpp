/*
 * Runs HTTP requests on one worker thread that drives a curl multi handle. Start queues a Transfer
 * and wakes the worker, which prepares it, lets curl move its data and hands the Response to the
 * caller's executor, or calls the completion directly when there is none. The mutex guards the
 * queue and the stop flags, while the curl handles in use belong to the worker alone. Each
 * accepted request is answered once, whether it finishes, fails, is cancelled or is caught by
 * Shutdown.
 */
#include "platform/http/HttpClient.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "platform/engine/CompletionTarget.h"
#include "platform/engine/Log.h"

namespace parlivo::platform::http {
namespace {

std::once_flag g_curlInit;

// One request with all that curl points into while it runs. It must keep its address until its
// handle has left the multi handle; the unique_ptr may move between lists, the object may not.
struct Transfer {
    Request request;
    // The completion, held for the caller's io_context (and keeping it running) until the
    // answer is delivered there; done instead when the caller gave no executor.
    engine::CompletionTarget<Response> target;
    HttpClient::Completion done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    std::string received;
    asio::any_io_executor executor; // where onBody's pieces go
    bool tooLarge = false;
    char errorText[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (mime) curl_mime_free(mime);
        if (headers) curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
    }
};

// Called by curl on the worker for each piece of the body. With onBody set, pieces of a 2xx answer
// go straight to it and Response.body stays empty; the body of any other status is collected as
// usual, so the caller can read an error text.
std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->request.onBody) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status <= 299) {
            // Copied because curl's buffer is valid only during this call, while a posted piece is
            // used later.
            std::string piece(data, n);
            if (t->executor) {
                engine::CompletionTarget<std::string>(t->executor, t->request.onBody).Post(std::move(piece));
            } else {
                t->request.onBody(std::move(piece));
            }
            return n;
        }
    }
    if (t->received.size() + n > HttpClient::MaxResponseBytes) {
        t->tooLarge = true;
        // Taking fewer bytes than were offered makes curl end the transfer with a write error.
        // Classify turns that into Transport, and tooLarge lets Finish give the real reason.
        return 0;
    }
    t->received.append(data, n);
    return n;
}

// Timeout covers both the total limit and the stall limit, since curl reports the same code for
// them. What isn't listed, such as a TLS error or a refused write, becomes Transport.
Failure Classify(CURLcode code) {
    switch (code) {
    case CURLE_OK: return Failure::None;
    case CURLE_OPERATION_TIMEDOUT: return Failure::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Failure::Connect;
    default: return Failure::Transport;
    }
}

// Ends a transfer. The completion is taken out first and the curl handles are freed before it
// runs, so the handle must already be out of the multi handle. A completion without an executor
// runs on the calling thread: usually the worker, where a slow one holds up all other transfers.
void Deliver(std::unique_ptr<Transfer> t, Response response) {
    auto done = std::move(t->done);
    auto target = std::move(t->target);
    t.reset();
    if (done) {
        done(std::move(response));
        return;
    }
    // When the context the caller waited on was destroyed, its shutdown took the completion
    // (a suspended coroutine, say) with it and nobody is left to tell.
    target.Post(std::move(response));
}

} // namespace

const char* FailureName(Failure failure) {
    switch (failure) {
    case Failure::None: return "none";
    case Failure::Timeout: return "timeout";
    case Failure::Connect: return "connect";
    case Failure::Transport: return "transport";
    case Failure::Cancelled: return "cancelled";
    }
    return "unknown";
}

struct HttpClient::Impl {
    CURLM* multi = nullptr;
    std::thread worker;
    mutable std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> pending;
    std::vector<std::unique_ptr<Transfer>> active; // touched by the worker only
    std::atomic<std::size_t> inFlight{0};
    // Under the mutex, stopping tells the worker to leave its loop and stopped tells Start to turn
    // new requests away.
    bool stopping = false;
    bool stopped = false;

    void Run();
    bool Prepare(Transfer& t, std::string& error);
    void Finish(CURL* easy, CURLcode code);
    void CancelAll(std::vector<std::unique_ptr<Transfer>>& list);
};

// Sets up the curl handle from the request. On false the caller still owns the transfer and must
// deliver the failure.
bool HttpClient::Impl::Prepare(Transfer& t, std::string& error) {
    t.easy = curl_easy_init();
    if (!t.easy) {
        error = "cannot create a transfer";
        return false;
    }
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // A redirect is not followed: the 3xx answer itself goes back to the caller.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    auto ms = static_cast<long>(t.request.timeoutSeconds * 1000.0);
    // Zero would mean no limit to curl, so 0.0004 s, which truncates to 0 ms, becomes 1 ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L);
    if (t.request.stallSeconds > 0) {
        // Fails the transfer when it stays below one byte per second for the given time. Whole
        // seconds only: 2.9 becomes 2, and 0.5 becomes 1 because 0 would switch the check off.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(t.request.stallSeconds)));
    }
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);

    for (auto& h : t.request.headers) {
        // A name followed by a semicolon is how curl is told to send a header with an empty value;
        // "Name:" would drop the header instead.
        std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
        t.headers = curl_slist_append(t.headers, line.c_str());
    }
    // curl would otherwise wait for "100 Continue" before sending a large body.
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

    // Parts win over method and body: a request that has any is sent as a multipart POST.
    if (!t.request.parts.empty()) {
        t.mime = curl_mime_init(e);
        for (auto& p : t.request.parts) {
            curl_mimepart* part = curl_mime_addpart(t.mime);
            curl_mime_name(part, p.name.c_str());
            curl_mime_filename(part, p.fileName.c_str());
            curl_mime_type(part, p.contentType.c_str());
            // curl copies this data, unlike the POSTFIELDS below, which point into the request's
            // body and need it unchanged until the transfer ends.
            curl_mime_data(part, p.data.data(), p.data.size());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    } else if (t.request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
    } else if (t.request.method != "GET") {
        // Replaces only the method word; a body, when present, is still sent the way a POST sends
        // it.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
        if (!t.request.body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
        }
    }
    return true;
}

// Turns curl's result into a Response and ends the transfer.
void HttpClient::Impl::Finish(CURL* easy, CURLcode code) {
    auto it = std::find_if(active.begin(), active.end(), [easy](auto& t) { return t->easy == easy; });
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(*it);
    active.erase(it);
    // Must come before Deliver, which destroys the easy handle.
    curl_multi_remove_handle(multi, easy);

    Response r;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    r.failure = Classify(code);
    if (r.failure == Failure::None) {
        r.status = static_cast<int>(status);
        r.body = std::move(t->received);
    } else {
        // The status is kept on failure too: an answer that broke off after its headers can carry
        // 200 together with an error.
        r.status = static_cast<int>(status);
        r.error = t->tooLarge ? "answer larger than the accepted size"
                              : (t->errorText[0] ? std::string(t->errorText) : std::string(curl_easy_strerror(code)));
    }
    // Counted down before delivery, so a completion that reads InFlight no longer finds its own
    // request there.
    --inFlight;
    Deliver(std::move(t), std::move(r));
}

void HttpClient::Impl::CancelAll(std::vector<std::unique_ptr<Transfer>>& list) {
    for (auto& t : list) {
        // A request still in the queue was never prepared and has no handle to take out.
        if (t->easy) curl_multi_remove_handle(multi, t->easy);
        Response r;
        r.failure = Failure::Cancelled;
        r.error = "the request was cancelled";
        --inFlight;
        Deliver(std::move(t), std::move(r));
    }
    list.clear();
}

void HttpClient::Impl::Run() {
    for (;;) {
        std::deque<std::unique_ptr<Transfer>> fresh;
        bool stop;
        {
            std::lock_guard lock(mutex);
            // Only the swap happens under the lock; completions run without it, so one of them may
            // call Start.
            fresh.swap(pending);
            stop = stopping;
        }
        if (stop) {
            std::vector<std::unique_ptr<Transfer>> rest;
            // Requests that never began are answered as cancelled, just like the running ones.
            for (auto& t : fresh) rest.push_back(std::move(t));
            CancelAll(rest);
            CancelAll(active);
            return;
        }
        for (auto& t : fresh) {
            std::string error;
            // A failure here is answered at once and the transfer never enters active, so the loop
            // goes on with the next request.
            if (!Prepare(*t, error) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                Response r;
                r.failure = Failure::Transport;
                r.error = error.empty() ? "cannot start the request" : error;
                --inFlight;
                Deliver(std::move(t), std::move(r));
                continue;
            }
            active.push_back(std::move(t));
        }
        // Requests their callers stopped: taking a handle out of the multi handle closes its
        // connection, which tells the server.
        std::vector<std::unique_ptr<Transfer>> stopped;
        for (auto it = active.begin(); it != active.end();) {
            // The flag is looked at once per pass, so a request cancelled while queued is prepared
            // and added, then taken out before curl performs any work on it.
            if ((*it)->request.cancel && (*it)->request.cancel->load()) {
                stopped.push_back(std::move(*it));
                it = active.erase(it);
            } else {
                ++it;
            }
        }
        CancelAll(stopped);
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            // Both values are copied into the call, because the message is no longer valid once
            // Finish removes the handle.
            if (msg->msg == CURLMSG_DONE) Finish(msg->easy_handle, msg->data.result);
        }
        // Sleeps until there is network activity, a wakeup or 500 ms have passed. A wakeup sent
        // before the poll begins makes it return at once, so a request queued just after the swap
        // isn't left waiting.
        curl_multi_poll(multi, nullptr, 0, 500, nullptr);
    }
}

HttpClient& HttpClient::Instance() {
    static HttpClient client;
    return client;
}

HttpClient::HttpClient() : _impl(std::make_unique<Impl>()) {
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    _impl->multi = curl_multi_init();
    // Started last, since the worker uses multi from its first pass.
    _impl->worker = std::thread([impl = _impl.get()] { impl->Run(); });
}

HttpClient::~HttpClient() {
    // The worker must be joined before the multi handle it uses is freed.
    Shutdown();
    curl_multi_cleanup(_impl->multi);
}

void HttpClient::Start(Request request, asio::any_io_executor executor, Completion done) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->executor = executor;
    if (executor && done) {
        t->target = engine::CompletionTarget<Response>(std::move(executor), std::move(done));
    } else {
        t->done = std::move(done);
    }
    {
        std::lock_guard lock(_impl->mutex);
        if (!_impl->stopped) {
            ++_impl->inFlight;
            _impl->pending.push_back(std::move(t));
        }
    }
    // The pointer is still set only when the client had stopped and the request was not queued. It
    // is then answered here, outside the lock and without having been counted in inFlight.
    if (t) {
        Response r;
        r.failure = Failure::Cancelled;
        r.error = "the HTTP client has shut down";
        Deliver(std::move(t), std::move(r));
        return;
    }
    curl_multi_wakeup(_impl->multi);
}

void HttpClient::Shutdown() {
    {
        std::lock_guard lock(_impl->mutex);
        if (_impl->stopped) return;
        _impl->stopping = true;
        _impl->stopped = true;
    }
    curl_multi_wakeup(_impl->multi);
    // Once the join returns, the worker has handed over the cancelled answer of each request that
    // was left.
    if (_impl->worker.joinable()) _impl->worker.join();
}

// Only sets the flag and wakes the worker, which takes the request out on its next pass; an answer
// already on its way still arrives as it is.
void HttpClient::Cancel(const std::shared_ptr<std::atomic<bool>>& flag) {
    if (!flag) return;
    flag->store(true);
    curl_multi_wakeup(_impl->multi);
}

std::size_t HttpClient::InFlight() const { return _impl->inFlight.load(); }

} // namespace parlivo::platform::http
