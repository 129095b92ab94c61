/*
 * Builds and parses the frames of the cloud speech socket, and works out the addresses and
 * language codes that go with them. Outgoing text and binary messages share one header block; the
 * matching parsers turn a frame back into lower-cased headers and a body, or into nothing when it
 * is malformed. Addresses come either from a region name or from a configured URL, which is split
 * and checked before use. The options are the one piece of mutable state shared between threads,
 * kept behind a mutex; the request id generator is separate for each thread.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include "platform/speech/CloudSpeech.h"
#include "platform/speech/SpeechEngine.h"

namespace parlivo::platform::speech {
namespace {

std::mutex g_optionsMutex;
CloudOptions g_options;

struct LanguageRow {
    const char* locale;
    const char* service;
};

// One row per locale the app offers (plus Cantonese of the mainland); the service code is
// its translation language.
constexpr std::array<LanguageRow, 17> kLanguages{{
    {"zh-CN", "zh-Hans"}, {"en-US", "en"}, {"ja-JP", "ja"},      {"es-ES", "es"},    {"de-DE", "de"},
    {"fr-FR", "fr"},      {"it-IT", "it"}, {"ru-RU", "ru"},      {"ko-KR", "ko"},    {"ar-SA", "ar"},
    {"zh-TW", "zh-Hant"}, {"cs-CZ", "cs"}, {"zh-HK", "yue"},     {"nl-NL", "nl"},    {"id-ID", "id"},
    {"pt-PT", "pt-pt"},   {"yue-CN", "yue"},
}};

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string Trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Each header line ends in CRLF, but the blank line that ends a text message's headers is left to
// TextMessage, since a binary message marks the end by length instead. An empty content type
// leaves that header out.
std::string Headers(std::string_view path, std::string_view requestId, std::string_view contentType) {
    std::string h;
    h += "Path: ";
    h += path;
    h += "\r\nX-RequestId: ";
    h += requestId;
    h += "\r\nX-Timestamp: ";
    h += TimestampNow();
    h += "\r\n";
    if (!contentType.empty()) {
        h += "Content-Type: ";
        h += contentType;
        h += "\r\n";
    }
    return h;
}

// Names are stored in lower case, so lookups must use lower case too; a repeated header keeps its
// last value. A line without a colon or with nothing before it fails the whole block, and so does
// a block without a path, because messages are sorted by it.
bool ParseHeaderBlock(std::string_view block, std::map<std::string, std::string>& out) {
    while (!block.empty()) {
        auto end = block.find("\r\n");
        auto line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
        if (line.empty()) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        out[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    return out.contains("path");
}

// Regions of the national clouds live under other domains and are told apart by prefix:
// "chinaeast2" gives the azure.cn suffix.
std::string SuffixFor(const std::string& region) {
    if (region.starts_with("china")) return "azure.cn";
    if (region.starts_with("usgov")) return "azure.us";
    return "microsoft.com";
}

} // namespace

void SetCloudOptions(CloudOptions options) {
    std::lock_guard lock(g_optionsMutex);
    g_options = std::move(options);
}

// Returns a copy made under the lock, so a later SetCloudOptions does not change what a caller
// already holds.
CloudOptions GetCloudOptions() {
    std::lock_guard lock(g_optionsMutex);
    return g_options;
}

std::string ToServiceLanguage(const std::string& locale) {
    for (auto& row : kLanguages) {
        if (Lower(locale) == Lower(row.locale)) return row.service;
    }
    // A locale without a row falls back to its language part: "en-GB" becomes "en". The table must
    // come first, since "zh-TW" needs "zh-Hant" and not "zh".
    auto dash = locale.find('-');
    return Lower(dash == std::string::npos ? locale : locale.substr(0, dash));
}

std::string FromServiceLanguage(const std::string& code, const std::vector<std::string>& candidates) {
    // The caller's candidates go first because a service code can stand for several locales: "en"
    // gives "en-GB" when that is a candidate, otherwise the table's "en-US". The same order
    // settles "yue", which without candidates becomes "zh-HK", the earlier of its two rows. An
    // unknown code is returned unchanged.
    for (auto& candidate : candidates) {
        if (Lower(ToServiceLanguage(candidate)) == Lower(code) || Lower(candidate) == Lower(code)) return candidate;
    }
    for (auto& row : kLanguages) {
        if (Lower(code) == Lower(row.service)) return row.locale;
    }
    return code;
}

const std::vector<std::string>& CloudLocales() {
    static const std::vector<std::string> locales = [] {
        std::vector<std::string> out;
        for (auto& row : kLanguages) out.emplace_back(row.locale);
        return out;
    }();
    return locales;
}

bool IsLoopbackHost(std::string_view host) {
    auto h = Lower(host);
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    if (!h.starts_with("127.")) return false;
    int parts = 0;
    std::size_t pos = 0;
    while (pos <= h.size()) {
        auto dot = h.find('.', pos);
        auto part = h.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // The length limit comes before std::stoi so that the number fits; the empty check also
        // refuses a trailing dot.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) || std::stoi(part) > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return parts == 4;
}

Result<Endpoint> ParseEndpoint(const std::string& url) {
    auto fail = [](std::string why) { return Error{ErrorKind::Invalid, std::move(why)}; };
    auto sep = url.find("://");
    if (sep == std::string::npos) return fail("the endpoint is not a URL");
    auto scheme = Lower(url.substr(0, sep));
    Endpoint e;
    std::string defaultPort;
    if (scheme == "wss" || scheme == "https") {
        e.secure = true;
        defaultPort = "443";
    } else if (scheme == "ws" || scheme == "http") {
        e.secure = false;
        defaultPort = "80";
    } else {
        return fail("the endpoint scheme " + scheme + " is not supported");
    }
    auto rest = url.substr(sep + 3);
    auto slash = rest.find_first_of("/?");
    auto authority = rest.substr(0, slash);
    e.target = slash == std::string::npos ? "/" : rest.substr(slash);
    // A query may follow the host directly, but a request target has to begin with a slash: "?a=1"
    // becomes "/?a=1".
    if (e.target.front() == '?') e.target = "/" + e.target;
    if (authority.empty() || authority.find('@') != std::string::npos) return fail("the endpoint has no plain host");
    // An IPv6 address contains colons itself, so its end is found by the bracket. The host is
    // stored without brackets: "[::1]:8080" gives "::1" and "8080".
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return fail("the endpoint host is malformed");
        e.host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        e.port = after.starts_with(":") ? after.substr(1) : defaultPort;
    } else {
        auto colon = authority.rfind(':');
        e.host = authority.substr(0, colon);
        e.port = colon == std::string::npos ? defaultPort : authority.substr(colon + 1);
    }
    if (e.host.empty() || e.port.empty() || !std::all_of(e.port.begin(), e.port.end(), ::isdigit)) {
        return fail("the endpoint host or port is malformed");
    }
    // Checked last because it needs the host without port or brackets.
    if (!e.secure && !IsLoopbackHost(e.host)) {
        return fail("an unencrypted endpoint (" + scheme + "://) is accepted only on a loopback address");
    }
    return e;
}

// A region that is not a plain name gives no endpoint (an empty address, refused where it is
// opened), so it never becomes part of a host name.
std::string TranslationEndpointForRegion(const std::string& region) {
    if (!SpeechEngines::IsPlainRegion(region)) return {};
    return "wss://" + region + ".stt.speech." + SuffixFor(region) + "/stt/speech/universal/v2";
}

std::string TtsEndpointForRegion(const std::string& region) {
    if (!SpeechEngines::IsPlainRegion(region)) return {};
    return "https://" + region + ".tts.speech." + SuffixFor(region) + "/cognitiveservices/v1";
}

std::string TokenEndpointForRegion(const std::string& region) {
    if (!SpeechEngines::IsPlainRegion(region)) return {};
    auto suffix = SuffixFor(region);
    auto base = suffix == "microsoft.com" ? std::string("api.cognitive.microsoft.com") : "api.cognitive." + suffix;
    return "https://" + region + "." + base + "/sts/v1.0/issueToken";
}

// Replaces the values of query parameters whose name contains key, token or authorization, in any
// letter case: "?language=en&X-Key=abc" becomes "?language=en&X-Key=***". Everything before the
// question mark, the parameter order and the other pairs stay as they are.
std::string MaskSecrets(const std::string& url) {
    auto q = url.find('?');
    if (q == std::string::npos) return url;
    std::string out = url.substr(0, q + 1);
    std::string_view query(url);
    query.remove_prefix(q + 1);
    bool first = true;
    while (true) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        auto eq = pair.find('=');
        auto name = Lower(pair.substr(0, eq));
        if (eq != std::string_view::npos &&
            (name.find("key") != std::string::npos || name.find("token") != std::string::npos ||
             name.find("authorization") != std::string::npos)) {
            out += std::string(pair.substr(0, eq)) + "=***";
        } else {
            out += pair;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string NewRequestId() {
    // One generator per thread, seeded on first use, so ids are made without a lock.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char* digits = "0123456789ABCDEF";
    std::string id(32, '0');
    // The low four bits pick one of sixteen digits, which gives 32 upper-case hex digits without
    // dashes.
    for (auto& c : id) c = digits[generator() & 15];
    return id;
}

std::string TimestampNow() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    // gmtime_r fills the caller's tm, where gmtime would share one buffer between threads. Seconds
    // and milliseconds come from the same clock reading, so they cannot disagree.
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

std::string TextMessage(std::string_view path, std::string_view requestId, std::string_view contentType,
                        std::string_view body) {
    auto message = Headers(path, requestId, contentType);
    message += "\r\n";
    message += body;
    return message;
}

std::string BinaryMessage(std::string_view path, std::string_view requestId, std::string_view contentType,
                          std::string_view payload) {
    auto headers = Headers(path, requestId, contentType);
    std::string message;
    message.reserve(2 + headers.size() + payload.size());
    // The header length goes first as two bytes, high byte first: 300 bytes of headers are written
    // as 1 and 44. The headers must therefore stay below 65536 bytes.
    message.push_back(static_cast<char>((headers.size() >> 8) & 0xFF));
    message.push_back(static_cast<char>(headers.size() & 0xFF));
    message += headers;
    message += payload;
    return message;
}

std::string SocketMessage::Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string{} : it->second;
}

std::optional<SocketMessage> ParseTextMessage(std::string_view frame) {
    auto split = frame.find("\r\n\r\n");
    SocketMessage m;
    // A frame without a blank line is read as headers only, with an empty body.
    if (split == std::string_view::npos) {
        if (!ParseHeaderBlock(frame, m.headers)) return std::nullopt;
        return m;
    }
    if (!ParseHeaderBlock(frame.substr(0, split), m.headers)) return std::nullopt;
    m.body = std::string(frame.substr(split + 4));
    return m;
}

std::optional<SocketMessage> ParseBinaryMessage(std::string_view frame) {
    if (frame.size() < 2) return std::nullopt;
    // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
    // otherwise become negative and spoil the length.
    std::size_t length = (static_cast<unsigned char>(frame[0]) << 8) | static_cast<unsigned char>(frame[1]);
    // A length that reaches past the frame is refused before anything is cut out. One that ends
    // exactly at the frame's end is valid and gives an empty body.
    if (2 + length > frame.size()) return std::nullopt;
    SocketMessage m;
    if (!ParseHeaderBlock(frame.substr(2, length), m.headers)) return std::nullopt;
    m.body = std::string(frame.substr(2 + length));
    return m;
}

// Builds the 44-byte header for the 16 kHz, 16-bit mono input. WAV numbers are little-endian, so
// the helpers write the low byte first whatever the machine's own order. Both size fields stay
// zero, as no audio length is known here.
std::string WavHeader() {
    std::string h;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        h.push_back(static_cast<char>(v & 0xFF));
        h.push_back(static_cast<char>(v >> 8));
    };
    h += "RIFF";
    u32(0);
    h += "WAVEfmt ";
    u32(16);
    u16(1);     // PCM
    u16(1);     // one channel
    u32(16000); // samples per second
    // Follows from the other fields: 16000 samples of 2 bytes on one channel. It must change
    // together with them.
    u32(32000); // bytes per second
    u16(2);     // block align
    u16(16);    // bits per sample
    h += "data";
    u32(0);
    return h;
}

} // namespace parlivo::platform::speech
