/*
 * Translates typed text with the translator registered for an engine name, or with the local one
 * when there is none. TranslateTextAsync looks the translator up first, runs it as background work
 * and resumes the awaiting coroutine with its result. Failures travel as an empty Text with a
 * message in Error, including exceptions derived from std::exception. The registered translators
 * are shared under g_mutex, which is held for the lookup but not while a translator runs.
 */
#include "platform/speech/TextTranslation.h"

#include <map>
#include <mutex>

#include "platform/engine/BackgroundWork.h"
#include "platform/speech/AwaitThread.h"
#include "platform/speech/OfflineTranslator.h"
#include "platform/text/ChineseScript.h"

namespace parlivo::platform::speech {

namespace {
// Guards the map returned by Registered, which does not lock by itself.
std::mutex g_mutex;
std::map<std::string, TextTranslator>& Registered() {
    static std::map<std::string, TextTranslator> map;
    return map;
}
// "zh-TW" gives "zh"; a locale without a hyphen comes back whole, since find then returns npos.
std::string LanguageOf(const std::string& locale) { return locale.substr(0, locale.find('-')); }
} // namespace

void TextTranslators::Register(const std::string& engine, TextTranslator translator) {
    std::lock_guard lock(g_mutex);
    Registered()[engine] = std::move(translator);
}

TextTranslator TextTranslators::For(const std::string& engine) {
    {
        std::lock_guard lock(g_mutex);
        auto it = Registered().find(engine);
        // An entry holding an empty function counts as not registered, so the result can be called
        // in either case. It is a copy and stays valid if the entry is replaced.
        if (it != Registered().end() && it->second) return it->second;
    }
    return &TextTranslators::TranslateLocally;
}

TextTranslationResult TextTranslators::TranslateLocally(const std::string& from, const std::string& to, const std::string& text) {
    if (from.empty() || to.empty()) return {std::nullopt, "the line has no languages to translate between"};
    // "zh-CN" to "zh-TW" are both "zh", so no translator starts and only the script conversion for
    // the target locale is applied.
    if (LanguageOf(from) == LanguageOf(to)) return {text::ChineseScript::ForLocale(text, to), ""};
    auto started = OfflineTranslator::Start(from, {to});
    if (!started) return {std::nullopt, started.error().text};
    auto& translator = *started;
    if (!translator->Covers(to)) return {std::nullopt, "no translation from " + from + " to " + to + " on this device"};
    // Results are matched against the full target locale passed to Start, not just its language
    // part.
    for (auto& [code, value] : translator->TranslateAll(text)) {
        if (code == to) return {value, ""};
    }
    return {std::nullopt, "no translation into " + to + " was made"};
}

asio::awaitable<TextTranslationResult> TranslateTextAsync(std::string engine, std::string from, std::string to, std::string text) {
    auto translator = TextTranslators::For(engine);
    // A named function, not a lambda inside the co_await: GCC 12 destroys such a
    // temporary's captures twice.
    std::function<void(std::function<void(TextTranslationResult)>)> start = [translator, from, to, text](auto done) {
        engine::BackgroundWork::Run("text translation", [translator, from, to, text, done] {
            TextTranslationResult result;
            // The result leaves the worker only through done, so an exception becomes an error
            // result here and done is still called.
            try {
                result = translator(from, to, text);
            } catch (const std::exception& e) {
                result = {std::nullopt, e.what()};
            }
            done(std::move(result));
        });
    };
    auto result = co_await AwaitCompletion<TextTranslationResult>(std::move(start));
    co_return result;
}

} // namespace parlivo::platform::speech
