/*
 * Moves audio bytes between the application and the speech engines. Input is queued in a deque
 * until an engine's Read takes it, woken by the condition variable that Write and Close signal.
 * Output is not queued: a write goes straight to the callback on the writer's own thread. Each
 * stream guards its state with its own mutex, and once closed it stays closed.
 */
#include "platform/speech/AudioStreams.h"

#include <algorithm>

namespace parlivo::platform::speech {

void PushAudioInputStream::Write(const std::uint8_t* data, std::size_t length) {
    if (length == 0) return;
    {
        std::lock_guard lock(_mutex);
        if (_closed) return;
        _buffer.insert(_buffer.end(), data, data + length);
        _written += length;
    }
    _ready.notify_all();
}

void PushAudioInputStream::Close() {
    {
        std::lock_guard lock(_mutex);
        _closed = true;
    }
    _ready.notify_all();
}

bool PushAudioInputStream::IsClosed() const {
    std::lock_guard lock(_mutex);
    return _closed;
}

std::uint64_t PushAudioInputStream::BytesWritten() const {
    std::lock_guard lock(_mutex);
    return _written;
}

std::uint64_t PushAudioInputStream::BytesRead() const {
    std::lock_guard lock(_mutex);
    return _read;
}

PushAudioInputStream::ReadResult PushAudioInputStream::Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    // The predicate also covers bytes queued before the wait began. After a timeout with nothing
    // queued, the read returns zero bytes without endOfStream, so the caller can simply try again.
    _ready.wait_for(lock, timeout, [this] { return !_buffer.empty() || _closed; });
    ReadResult result;
    std::size_t n = std::min(buffer.size(), _buffer.size());
    std::copy_n(_buffer.begin(), n, buffer.begin());
    _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(n));
    result.bytes = n;
    _read += n;
    // The read that takes the last bytes still reports false; the next one, which finds nothing,
    // reports the end.
    result.endOfStream = _closed && _buffer.empty() && n == 0;
    return result;
}

std::shared_ptr<PushAudioInputStream> AudioInputStream::CreatePushStream() { return std::make_shared<PushAudioInputStream>(); }

std::uint32_t PushAudioOutputStream::Write(std::span<const std::uint8_t> data) {
    std::lock_guard lock(_mutex);
    if (_closed || !_callback) return 0;
    // The callback runs with the mutex held, so it must not call back into this stream, and a
    // Close from another thread waits until it returns.
    return _callback->Write(data);
}

void PushAudioOutputStream::Close() {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    _closed = true;
    if (_callback) _callback->Close();
}

bool PushAudioOutputStream::IsClosed() const {
    std::lock_guard lock(_mutex);
    return _closed;
}

std::shared_ptr<PushAudioOutputStream> AudioOutputStream::CreatePushStream(std::shared_ptr<PushAudioOutputStreamCallback> callback) {
    return std::make_shared<PushAudioOutputStream>(std::move(callback));
}

std::shared_ptr<AudioConfig> AudioConfig::FromStreamInput(std::shared_ptr<PushAudioInputStream> stream) {
    auto config = std::shared_ptr<AudioConfig>(new AudioConfig());
    config->_input = std::move(stream);
    return config;
}

std::shared_ptr<AudioConfig> AudioConfig::FromStreamOutput(std::shared_ptr<PushAudioOutputStream> stream) {
    auto config = std::shared_ptr<AudioConfig>(new AudioConfig());
    config->_output = std::move(stream);
    return config;
}

} // namespace parlivo::platform::speech
