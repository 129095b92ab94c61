#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace parlivo::platform::audio {

// x * 32767 truncated toward zero, clamped to the 16-bit range (so 1.5 gives 32767, and
// a clipped peak stays a peak instead of wrapping into noise). NaN gives 0.
std::int16_t FloatToPcm16(float x);
// Samples as 16-bit little-endian PCM bytes, clamped as FloatToPcm16 does.
std::vector<std::uint8_t> FloatsToPcm16Bytes(const std::vector<float>& samples);

// LAME at VBR quality 0 (V0), 16-bit input. Pieces may have any size: the output is the
// same bytes as encoding everything at once.
class Mp3Encoder {
public:
    Mp3Encoder(int sampleRate, int channels);
    ~Mp3Encoder();
    Mp3Encoder(const Mp3Encoder&) = delete;
    Mp3Encoder& operator=(const Mp3Encoder&) = delete;

    bool Ok() const { return _lame != nullptr; }
    // Appends the MP3 bytes this piece completes to out (samples interleaved).
    bool Encode(std::span<const float> samples, std::vector<std::uint8_t>& out);
    // Ends the stream: appends the last frames to out.
    bool Flush(std::vector<std::uint8_t>& out);
    // After Flush: the LAME tag frame, to be written over the first frame of the file so
    // decoders know the exact sample count (encoder delay and padding).
    std::vector<std::uint8_t> LameTag() const;
    std::int64_t InputFrames() const { return _frames; }
    int Channels() const { return _channels; }

private:
    void* _lame = nullptr; // lame_global_flags*
    int _channels;
    std::int64_t _frames = 0;
    std::vector<short> _pcm;
};

// Encodes a whole buffer; the result is a complete file (tag written in).
std::vector<std::uint8_t> EncodeMp3(std::span<const float> samples, int sampleRate, int channels);

// An MP3 file written while the audio comes in: each piece goes through LAME straight to
// a spool file, so memory does not grow with the length of the recording. If a write to
// the spool fails (a full disk), the bytes are held and written with the next piece.
class Mp3StreamFile {
public:
    // Null with a reason when the spool file cannot be created.
    static std::unique_ptr<Mp3StreamFile> Create(const std::filesystem::path& spool, int sampleRate, int channels,
                                                 std::string& error);
    ~Mp3StreamFile();

    bool Write(std::span<const float> samples, std::string& error);
    // Flushes the encoder and writes the LAME tag over the first frame; the file is then
    // complete and stays at Path() until moved. Further writes fail. After a failure
    // Finish may be called again and goes on where it stopped.
    bool Finish(std::string& error);
    bool Finished() const { return _finished; }

    const std::filesystem::path& Path() const { return _path; }
    std::int64_t InputFrames() const { return _encoder.InputFrames(); }
    std::int64_t OutputBytes() const { return _written + std::int64_t(_held.size()); }

private:
    Mp3StreamFile(std::filesystem::path path, int fd, int sampleRate, int channels);
    bool Drain(std::string& error);

    std::filesystem::path _path;
    int _fd;
    Mp3Encoder _encoder;
    std::vector<std::uint8_t> _held; // encoded, not yet on disk
    std::int64_t _written = 0;
    bool _flushed = false;
    bool _finished = false;
};

// Moves a finished file to dest (replacing it): a rename when both are on one file
// system, else a copy to a temporary name beside dest, synced, then renamed. On failure
// the source is kept and a reason is returned.
bool PublishFile(const std::filesystem::path& source, const std::filesystem::path& dest, std::string& error);

} // namespace parlivo::platform::audio
