/*
 * Encodes float samples to MP3 with LAME, in memory or into a spool file, and moves finished files
 * into place. Both ways follow the same order: Encode for each piece, Flush once, then LameTag,
 * whose bytes replace the placeholder frame at the start because the totals are known only at the
 * end. Mp3StreamFile keeps encoded bytes in _held until the system accepts them, and its flags let
 * a failed Finish resume. PublishFile works on paths alone and is meant for a file that is no
 * longer being written.
 */
#include "platform/audio/Mp3Encoder.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <lame/lame.h>
#include <stdexcept>
#include <unistd.h>

namespace parlivo::platform::audio {

std::int16_t FloatToPcm16(float x) {
    // NaN would pass both range checks below, and converting it to an integer is undefined.
    if (std::isnan(x)) return 0;
    float v = std::trunc(x * 32767.0f);
    // The limits are checked while the value is still a float, because converting one that is out
    // of range is undefined. -1.0 gives -32767, while -1.5 gives -49150 and is clamped to -32768.
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return std::int16_t(v);
}

std::vector<std::uint8_t> FloatsToPcm16Bytes(const std::vector<float>& samples) {
    std::vector<std::uint8_t> pcm(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through unsigned makes the byte split independent of the sign: -2 becomes 0xfffe
        // and is stored as fe, ff.
        auto v = static_cast<std::uint16_t>(FloatToPcm16(samples[i]));
        pcm[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        pcm[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return pcm;
}

namespace {
lame_global_flags* Lame(void* p) { return static_cast<lame_global_flags*>(p); }
} // namespace

Mp3Encoder::Mp3Encoder(int sampleRate, int channels) : _channels(channels == 2 ? 2 : 1) {
    lame_global_flags* gf = lame_init();
    if (!gf) return;
    lame_set_in_samplerate(gf, sampleRate);
    lame_set_num_channels(gf, _channels);
    lame_set_mode(gf, _channels == 1 ? MONO : JOINT_STEREO);
    lame_set_VBR(gf, vbr_default);
    lame_set_VBR_quality(gf, 0);
    lame_set_bWriteVbrTag(gf, 1);
    // LAME checks and applies the settings here. On failure _lame stays null, which is what Ok
    // reports and what makes the other calls refuse to work.
    if (lame_init_params(gf) < 0) {
        lame_close(gf);
        return;
    }
    _lame = gf;
}

Mp3Encoder::~Mp3Encoder() {
    if (_lame) lame_close(Lame(_lame));
}

bool Mp3Encoder::Encode(std::span<const float> samples, std::vector<std::uint8_t>& out) {
    if (!_lame) return false;
    // Counts whole frames: four stereo floats are two frames.
    const std::size_t frames = samples.size() / std::size_t(_channels);
    if (frames == 0) return true;
    _pcm.resize(frames * std::size_t(_channels));
    for (std::size_t i = 0; i < _pcm.size(); ++i) _pcm[i] = FloatToPcm16(samples[i]);
    std::size_t at = out.size();
    // LAME's worst case for one call, 1.25 bytes per frame plus 7200, so 1000 frames reserve 8450
    // bytes. The excess is cut off once the real count is known.
    std::size_t room = frames * 5 / 4 + 7200;
    out.resize(at + room);
    int n = _channels == 1
                ? lame_encode_buffer(Lame(_lame), _pcm.data(), _pcm.data(), int(frames), out.data() + at, int(room))
                : lame_encode_buffer_interleaved(Lame(_lame), _pcm.data(), int(frames), out.data() + at, int(room));
    if (n < 0) {
        // Puts out back to its earlier length, so bytes from previous pieces stay intact.
        out.resize(at);
        return false;
    }
    out.resize(at + std::size_t(n));
    _frames += std::int64_t(frames);
    return true;
}

bool Mp3Encoder::Flush(std::vector<std::uint8_t>& out) {
    if (!_lame) return false;
    std::size_t at = out.size();
    // LAME asks for at least 7200 bytes of room when flushing.
    out.resize(at + 7200);
    int n = lame_encode_flush(Lame(_lame), out.data() + at, 7200);
    if (n < 0) {
        out.resize(at);
        return false;
    }
    out.resize(at + std::size_t(n));
    return true;
}

std::vector<std::uint8_t> Mp3Encoder::LameTag() const {
    if (!_lame) return {};
    std::vector<std::uint8_t> tag(2880);
    std::size_t n = lame_get_lametag_frame(Lame(_lame), tag.data(), tag.size());
    // With too small a buffer LAME returns the size it needs and copies nothing, hence the second
    // call.
    if (n > tag.size()) {
        tag.resize(n);
        n = lame_get_lametag_frame(Lame(_lame), tag.data(), tag.size());
    }
    tag.resize(n);
    return tag;
}

std::vector<std::uint8_t> EncodeMp3(std::span<const float> samples, int sampleRate, int channels) {
    Mp3Encoder encoder(sampleRate, channels);
    if (!encoder.Ok()) throw std::runtime_error("cannot start the MP3 encoder");
    std::vector<std::uint8_t> out;
    if (!encoder.Encode(samples, out) || !encoder.Flush(out)) throw std::runtime_error("MP3 encoding failed");
    auto tag = encoder.LameTag();
    // The tag has the length of the placeholder frame LAME put first, so it overwrites that frame
    // and no audio. The size check keeps the copy inside out.
    if (!tag.empty() && tag.size() <= out.size()) std::memcpy(out.data(), tag.data(), tag.size());
    return out;
}

Mp3StreamFile::Mp3StreamFile(std::filesystem::path path, int fd, int sampleRate, int channels)
    : _path(std::move(path)), _fd(fd), _encoder(sampleRate, channels) {}

std::unique_ptr<Mp3StreamFile> Mp3StreamFile::Create(const std::filesystem::path& spool, int sampleRate, int channels,
                                                     std::string& error) {
    int fd = ::open(spool.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + spool.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    // The constructor is private, so make_unique cannot call it. From here the object owns fd and
    // closes it on the failure path below.
    std::unique_ptr<Mp3StreamFile> file(new Mp3StreamFile(spool, fd, sampleRate, channels));
    if (!file->_encoder.Ok()) {
        error = "cannot start the MP3 encoder";
        return nullptr;
    }
    return file;
}

Mp3StreamFile::~Mp3StreamFile() {
    if (_fd >= 0) ::close(_fd);
}

bool Mp3StreamFile::Drain(std::string& error) {
    std::size_t done = 0;
    while (done < _held.size()) {
        ssize_t n = ::write(_fd, _held.data() + done, _held.size() - done);
        if (n < 0) {
            // A signal interrupted the call before anything was written; trying again is enough.
            if (errno == EINTR) continue;
            error = "cannot write " + _path.filename().string() + ": " + std::strerror(errno);
            break;
        }
        done += std::size_t(n);
    }
    // Partial progress counts even after an error. If 3000 of 5000 bytes were written before the
    // disk filled up, the other 2000 stay in _held and the next call continues right behind them.
    _written += std::int64_t(done);
    _held.erase(_held.begin(), _held.begin() + std::ptrdiff_t(done));
    return _held.empty();
}

bool Mp3StreamFile::Write(std::span<const float> samples, std::string& error) {
    if (_flushed) {
        error = "the recording file is already finished";
        return false;
    }
    if (!_encoder.Encode(samples, _held)) {
        error = "MP3 encoding failed";
        return false;
    }
    return Drain(error);
}

bool Mp3StreamFile::Finish(std::string& error) {
    if (_finished) return true;
    if (!_flushed) {
        if (!_encoder.Flush(_held)) {
            error = "MP3 encoding failed";
            return false;
        }
        // Set before draining, so that a retry after a failed write does not flush the encoder a
        // second time.
        _flushed = true;
    }
    // The tag may go in only when all encoded bytes are on file, as it overwrites the start of
    // them.
    if (!Drain(error)) return false;
    auto tag = _encoder.LameTag();
    if (!tag.empty() && std::int64_t(tag.size()) <= _written) {
        // pwrite leaves the file offset alone, so the tag lands at byte 0 without any seeking.
        if (::pwrite(_fd, tag.data(), tag.size(), 0) != ssize_t(tag.size())) {
            error = "cannot write " + _path.filename().string() + ": " + std::strerror(errno);
            return false;
        }
    }
    // Success is reported only after the data has been synced to disk.
    if (::fsync(_fd) != 0) {
        error = "cannot write " + _path.filename().string() + ": " + std::strerror(errno);
        return false;
    }
    ::close(_fd);
    // Tells the destructor that the descriptor is already closed.
    _fd = -1;
    _finished = true;
    return true;
}

bool PublishFile(const std::filesystem::path& source, const std::filesystem::path& dest, std::string& error) {
    std::error_code ec;
    std::filesystem::rename(source, dest, ec);
    if (!ec) {
        // Syncing the directory makes the new name itself durable. It is best effort: the file is
        // in place by now, so a failure does not change the result.
        int dir = ::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }
    // Only a move between file systems can be solved by copying; other errors are returned.
    if (ec != std::errc::cross_device_link) {
        error = "cannot write " + dest.string() + ": " + ec.message();
        return false;
    }
    // The temporary file is in dest's own directory, so the last rename stays on one file system
    // and dest never shows a half-copied file.
    auto temp = dest;
    temp += ".tmp";
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = in < 0 ? -1 : ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> buf(1 << 16);
    while (ok) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may take less than it is offered, so this repeats until the block is out. An
        // interrupted call leaves done unchanged and is retried.
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buf.data() + done, std::size_t(n - done));
            if (w < 0 && errno != EINTR) ok = false;
            if (w > 0) done += w;
        }
    }
    if (ok && ::fsync(out) != 0) ok = false;
    // The message is built before the closes below, which could overwrite errno.
    if (!ok) error = "cannot write " + dest.string() + ": " + std::strerror(errno);
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (ok) {
        std::filesystem::rename(temp, dest, ec);
        if (ec) {
            ok = false;
            error = "cannot write " + dest.string() + ": " + ec.message();
        }
    }
    if (!ok) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    // The source goes last, once dest is complete. Failing to remove it does not count as an
    // error.
    std::filesystem::remove(source, ec);
    return true;
}

} // namespace parlivo::platform::audio
