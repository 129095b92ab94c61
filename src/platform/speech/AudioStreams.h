#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

namespace parlivo::platform::speech {

// 16 kHz, 16-bit signed little-endian, one channel: the only input format engines read.
struct AudioStreamFormat {
    int SamplesPerSecond = 16000;
    int BitsPerSample = 16;
    int Channels = 1;
};

// Audio pushed by the application (main thread) and read by one engine thread at a time.
// Writes never block; a closed stream drops further writes.
class PushAudioInputStream {
public:
    void Write(const std::uint8_t* data, std::size_t length);
    void Write(std::span<const std::uint8_t> data) { Write(data.data(), data.size()); }
    void Close();
    bool IsClosed() const;

    struct ReadResult {
        std::size_t bytes = 0;    // bytes copied into the buffer
        bool endOfStream = false; // closed and drained: no byte will ever come
    };
    // Engine side: waits up to timeout for data; returns what is there (up to the buffer).
    ReadResult Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);
    std::uint64_t BytesWritten() const;
    // Bytes taken by readers so far: the stream's running position, which a replacement
    // reader continues from.
    std::uint64_t BytesRead() const;
    AudioStreamFormat Format() const { return {}; }

private:
    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::uint8_t> _buffer;
    std::uint64_t _written = 0;
    std::uint64_t _read = 0;
    bool _closed = false;
};

class AudioInputStream {
public:
    static std::shared_ptr<PushAudioInputStream> CreatePushStream();
};

// Receives synthesised PCM on the engine's thread while a request runs.
class PushAudioOutputStreamCallback {
public:
    virtual ~PushAudioOutputStreamCallback() = default;
    // Returns the number of bytes taken.
    virtual std::uint32_t Write(std::span<const std::uint8_t> data) = 0;
    virtual void Close() {}
};

class PushAudioOutputStream {
public:
    explicit PushAudioOutputStream(std::shared_ptr<PushAudioOutputStreamCallback> callback)
        : _callback(std::move(callback)) {}
    std::uint32_t Write(std::span<const std::uint8_t> data);
    void Close();
    bool IsClosed() const;

private:
    mutable std::mutex _mutex;
    std::shared_ptr<PushAudioOutputStreamCallback> _callback;
    bool _closed = false;
};

class AudioOutputStream {
public:
    static std::shared_ptr<PushAudioOutputStream> CreatePushStream(std::shared_ptr<PushAudioOutputStreamCallback> callback);
};

class AudioConfig {
public:
    static std::shared_ptr<AudioConfig> FromStreamInput(std::shared_ptr<PushAudioInputStream> stream);
    static std::shared_ptr<AudioConfig> FromStreamOutput(std::shared_ptr<PushAudioOutputStream> stream);
    const std::shared_ptr<PushAudioInputStream>& InputStream() const { return _input; }
    const std::shared_ptr<PushAudioOutputStream>& OutputStream() const { return _output; }

private:
    std::shared_ptr<PushAudioInputStream> _input;
    std::shared_ptr<PushAudioOutputStream> _output;
};

} // namespace parlivo::platform::speech
