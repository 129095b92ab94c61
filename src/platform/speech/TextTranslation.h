#pragma once
#include <functional>
#include <optional>
#include <string>

#include "platform/Asio.h"

namespace parlivo::platform::speech {

// What translating a typed text gave: the translation, or why there is none.
struct TextTranslationResult {
    std::optional<std::string> Text;
    std::string Error;
};

// Translates a text the user typed (a corrected line) from one locale into another.
// Called on a worker thread; may take a while (a model or a pipeline starts).
using TextTranslator = std::function<TextTranslationResult(const std::string& from, const std::string& to, const std::string& text)>;

// Text translation by engine name, beside the speech engines: an engine that translates
// text its own way registers it; the others use the local translator (apertium), which is
// what the offline and neural engines translate speech with. The cloud service's speech
// protocol has no text translation.
class TextTranslators {
public:
    static void Register(const std::string& engine, TextTranslator translator);
    static TextTranslator For(const std::string& engine);
    static TextTranslationResult TranslateLocally(const std::string& from, const std::string& to, const std::string& text);
};

// Runs the engine's translator on a thread of its own; resumes on the caller's executor.
asio::awaitable<TextTranslationResult> TranslateTextAsync(std::string engine, std::string from, std::string to, std::string text);

} // namespace parlivo::platform::speech
