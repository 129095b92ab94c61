/*
 * Connects recording, playback and device changes to a PulseAudio server. The blocking pa_simple
 * calls run on threads of their own: Capture fills a ring that readData empties, and Play works
 * through a queue that Write fills and Discard clears. PulseInputDevices instead runs a
 * short-lived main loop on the calling thread. The device watch gets its events on PulseAudio's
 * thread and posts them to the executor it was given, so route changes are handled there.
 */
#include "platform/audio/PulseAudio.h"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include "platform/audio/AudioDevices.h"
#include "platform/engine/Log.h"

namespace parlivo::platform::audio {

PulseAudioBridge::PulseAudioBridge() : _ring(std::size_t(SampleRate) * 10, "pulse microphone") {}

// The thread uses this object and must be joined first; destroying a std::thread that is still
// joinable ends the program.
PulseAudioBridge::~PulseAudioBridge() { stopRecording(); }

void PulseAudioBridge::startRecording() {
    if (_run) return;
    // Cleared before the thread exists, so samples from an earlier recording do not turn up in
    // this one.
    _ring.Clear();
    _run = true;
    _thread = std::thread([this] { Capture(); });
}

void PulseAudioBridge::stopRecording() {
    // Capture looks at _run between blocks, so the join below waits for the read in progress,
    // normally about 10 ms.
    _run = false;
    if (_thread.joinable()) _thread.join();
}

std::vector<float> PulseAudioBridge::readData() { return _ring.Take(); }

std::vector<std::string> PulseAudioBridge::Devices() const { return PulseInputDevices(); }

void PulseAudioBridge::Capture() {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, std::uint32_t(SampleRate), 1};
    pa_buffer_attr attr{};
    // The value -1 leaves the maximum buffer length to the server.
    attr.maxlength = std::uint32_t(-1);
    // Asks for 10 ms pieces, 160 samples or 640 bytes, matching the block read below. Larger
    // pieces would make samples arrive later and in bursts.
    attr.fragsize = std::uint32_t(SampleRate / 100 * sizeof(float));
    int error = 0;
    pa_simple* pa = pa_simple_new(nullptr, "parlivo", PA_STREAM_RECORD, nullptr, "microphone", &format, nullptr, &attr,
                                  &error);
    if (!pa) {
        // exchange returns the old value, so repeated starts without a server give one warning per
        // bridge.
        if (!_failed.exchange(true)) Log::Warning(std::string("pulse microphone unavailable: ") + pa_strerror(error));
        return;
    }
    std::vector<float> block(std::size_t(SampleRate / 100));
    while (_run) {
        if (pa_simple_read(pa, block.data(), block.size() * sizeof(float), &error) < 0) {
            Log::Warning(std::string("pulse microphone read failed: ") + pa_strerror(error));
            break;
        }
        _ring.Push(block);
    }
    pa_simple_free(pa);
}

// Play may run before the constructor has returned, so the members it uses must be declared ahead
// of _thread.
PulseAudioSink::PulseAudioSink() : _thread([this] { Play(); }) {}

PulseAudioSink::~PulseAudioSink() {
    {
        std::lock_guard lock(_mutex);
        // Changed under the lock so that Play cannot miss it between testing its condition and
        // going to sleep. Blocks still queued are dropped.
        _stop = true;
    }
    _wake.notify_all();
    _thread.join();
}

void PulseAudioSink::Write(std::span<const float> stereo, int sampleRate) {
    {
        std::lock_guard lock(_mutex);
        _queue.push_back(Block{{stereo.begin(), stereo.end()}, sampleRate});
    }
    _wake.notify_all();
}

void PulseAudioSink::Discard() {
    {
        std::lock_guard lock(_mutex);
        _queue.clear();
        // Emptying the queue and asking for the flush happen under one lock, so a block written
        // after Discard is never removed by it.
        _flush = true;
    }
    _wake.notify_all();
}

// Opens the stream when the first block arrives and reuses it while the rate stays the same. The
// lock is held only to take work, so Write and Discard do not wait for the server.
void PulseAudioSink::Play() {
    pa_simple* pa = nullptr;
    int rate = 0;
    bool failed = false;
    for (;;) {
        Block block;
        bool flush = false;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stop || _flush || !_queue.empty(); });
            if (_stop) break;
            // The flush request is taken together with the next block and carried out before it,
            // so new audio is not flushed along with the old.
            flush = _flush;
            _flush = false;
            if (!_queue.empty()) {
                block = std::move(_queue.front());
                _queue.pop_front();
            }
        }
        int error = 0;
        if (flush && pa) pa_simple_flush(pa, &error);
        // A wake-up for a flush alone brings no block.
        if (block.frames.empty()) continue;
        if (!pa || rate != block.rate) {
            if (pa) {
                // A stream has one fixed rate. Draining lets the audio already written at the old
                // rate be heard before its stream is closed.
                pa_simple_drain(pa, &error);
                pa_simple_free(pa);
                pa = nullptr;
            }
            pa_sample_spec format{PA_SAMPLE_FLOAT32LE, std::uint32_t(block.rate), 2};
            pa = pa_simple_new(nullptr, "parlivo", PA_STREAM_PLAYBACK, nullptr, "speech", &format, nullptr, nullptr,
                               &error);
            rate = block.rate;
            if (!pa) {
                if (!failed) Log::Warning(std::string("pulse speaker unavailable: ") + pa_strerror(error));
                // This block is dropped and the next one tries to connect again, but the warning
                // is given only once.
                failed = true;
                continue;
            }
        }
        if (pa_simple_write(pa, block.frames.data(), block.frames.size() * sizeof(float), &error) < 0) {
            Log::Warning(std::string("pulse speaker write failed: ") + pa_strerror(error));
            // A stream that failed is given up; with pa null, the next block opens a new one.
            pa_simple_free(pa);
            pa = nullptr;
        }
    }
    if (pa) pa_simple_free(pa);
}

std::vector<std::string> PulseInputDevices() {
    std::vector<std::string> names;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return names;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "parlivo-devices");
    // NOAUTOSPAWN keeps a mere listing from starting a server. Without one the list is empty.
    if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (context) pa_context_unref(context);
        pa_mainloop_free(loop);
        return names;
    }
    struct Query {
        std::vector<std::string>* names;
        bool done = false;
    } query{&names};
    pa_operation* op = nullptr;
    // Connection and query both advance only inside these iterations. The loop ends when the list
    // is complete, on failure, or after 2000 rounds at the latest.
    for (int i = 0; i < 2000 && !query.done; ++i) {
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
        auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
        // The context stays ready over many rounds; testing op sends the request just once.
        if (state == PA_CONTEXT_READY && !op) {
            op = pa_context_get_source_info_list(
                context,
                [](pa_context*, const pa_source_info* info, int eol, void* user) {
                    // Called once per source and then once more with eol nonzero, which marks the
                    // end of the list or an error.
                    auto* q = static_cast<Query*>(user);
                    if (eol) {
                        q->done = true;
                        return;
                    }
                    // Monitors of outputs are not microphones.
                    if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
                        q->names->push_back(info->description ? info->description : info->name);
                    }
                },
                &query);
        }
    }
    if (op) pa_operation_unref(op);
    // The callback holds a pointer to query on this stack frame, so the connection is ended before
    // returning.
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return names;
}

namespace {

// Owns a PulseAudio loop with its own thread and a context that reports changes of sources and of
// the server. Start is called once; if it fails halfway, the destructor releases whatever was
// created.
class PulseDeviceWatch {
public:
    explicit PulseDeviceWatch(asio::any_io_executor mainThread) : _main(std::move(mainThread)) {}
    ~PulseDeviceWatch() {
        if (!_loop) return;
        // Stopping waits for the loop's thread to end. After that no callback can run, and the
        // context can be released without the loop's lock.
        pa_threaded_mainloop_stop(_loop);
        if (_context) {
            pa_context_disconnect(_context);
            pa_context_unref(_context);
        }
        pa_threaded_mainloop_free(_loop);
    }

    bool Start() {
        _loop = pa_threaded_mainloop_new();
        if (!_loop) return false;
        _context = pa_context_new(pa_threaded_mainloop_get_api(_loop), "parlivo-devices");
        if (!_context) return false;
        // Set before connecting and before the thread starts, so no state change is missed and no
        // lock is needed.
        pa_context_set_state_callback(_context, &PulseDeviceWatch::OnState, this);
        if (pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        return pa_threaded_mainloop_start(_loop) == 0;
    }

private:
    // Both callbacks run on PulseAudio's thread.
    static void OnState(pa_context* context, void* user) {
        auto* self = static_cast<PulseDeviceWatch*>(user);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            // The subscription can only be made on a ready context, and the callback is in place
            // before events can arrive.
            pa_context_set_subscribe_callback(context, &PulseDeviceWatch::OnEvent, self);
            if (auto* op = pa_context_subscribe(
                    context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
                    nullptr)) {
                // This only gives up our reference; the request itself goes on.
                pa_operation_unref(op);
            }
            break;
        case PA_CONTEXT_FAILED:
            Log::Info("pulse device watch: no PulseAudio server, route changes are not watched");
            break;
        default: break;
        }
    }

    static void OnEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
        auto* self = static_cast<PulseDeviceWatch*>(user);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Sources also send change events, for instance for volume; only their arrival and removal
        // count as a route change.
        bool devices = facility == PA_SUBSCRIPTION_EVENT_SOURCE &&
                       (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE);
        // Server events include a change of the default device. They are passed on with devices
        // false.
        bool server = facility == PA_SUBSCRIPTION_EVENT_SERVER;
        if (!devices && !server) return;
        // The task captures only the flag, so it stays valid even if the watch is destroyed before
        // it runs.
        asio::post(self->_main, [devices] { AudioDevices::NotifyRouteChanged(devices); });
    }

    asio::any_io_executor _main;
    pa_threaded_mainloop* _loop = nullptr;
    pa_context* _context = nullptr;
};

std::mutex g_watchMutex;
std::unique_ptr<PulseDeviceWatch> g_watch;

} // namespace

void StartPulseDeviceWatch(asio::any_io_executor mainThread) {
    std::lock_guard lock(g_watchMutex);
    if (g_watch) return;
    auto watch = std::make_unique<PulseDeviceWatch>(std::move(mainThread));
    if (!watch->Start()) {
        Log::Info("pulse device watch: cannot connect to PulseAudio, route changes are not watched");
        // g_watch is still empty, so a later call can try again.
        return;
    }
    g_watch = std::move(watch);
}

void StopPulseDeviceWatch() {
    std::unique_ptr<PulseDeviceWatch> watch;
    {
        std::lock_guard lock(g_watchMutex);
        // Moved out under the lock but destroyed after it is released, so waiting for PulseAudio's
        // thread does not hold up others who need the mutex.
        watch = std::move(g_watch);
    }
}

} // namespace parlivo::platform::audio
