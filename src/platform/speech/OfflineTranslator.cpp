/*
 * Gives each target one translation of a recognised text, by running the text through local
 * Apertium pipelines. Start settles the way for each target once: repeat the text, use one
 * pipeline, chain two, or leave the translation empty. It stores that choice as a Direction, and
 * Covers and TranslateAll then work from these records alone. The directions keep the order of the
 * targets passed to Start, and so does the list TranslateAll returns.
 */
#include "platform/speech/OfflineTranslator.h"

#include <mutex>
#include <set>

#include "platform/engine/Log.h"
#include "platform/speech/ApertiumPipeline.h"
#include "platform/text/ChineseScript.h"

namespace parlivo::platform::speech {
namespace {

// Without a hyphen, find gives npos and substr keeps the whole string, so "en" and "en-US" both
// give "en".
std::string LanguageOf(const std::string& locale) { return locale.substr(0, locale.find('-')); }

} // namespace

void LogOnce(const std::string& key, const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> seen;
    {
        std::lock_guard lock(mutex);
        // insert reports false for a key already present, so later calls stop here; the lock
        // covers only the set and is released before the line is logged.
        if (!seen.insert(key).second) return;
    }
    Log::Info(line);
}

// Defined here because the header only forward-declares ApertiumPipeline, and destroying the
// unique_ptr members needs the complete type.
OfflineTranslator::~OfflineTranslator() = default;

Result<std::unique_ptr<OfflineTranslator>> OfflineTranslator::Start(const std::string& spoken,
                                                                    const std::vector<std::string>& targets) {
    auto translator = std::unique_ptr<OfflineTranslator>(new OfflineTranslator);
    for (auto& target : targets) {
        Direction direction;
        direction.target = target;
        // Only the language part counts: zh-CN and zh-TW match here, and TranslateAll handles
        // their difference in script.
        if (LanguageOf(target) == LanguageOf(spoken)) {
            direction.sameLanguage = true;
        } else if (auto mode = ApertiumPipeline::ModeFor(spoken, target); !mode.empty()) {
            auto pipeline = ApertiumPipeline::Start(mode);
            if (!pipeline) {
                return Error{pipeline.error().kind, "offline translation " + mode + " could not start: " + pipeline.error().text};
            }
            direction.pipeline = *std::move(pipeline);
            direction.pipeline->Translate("ok"); // the first request loads every stage's data
        } else if (auto chain = ApertiumPipeline::PivotModesFor(spoken, target); chain.size() == 2) {
            auto first = ApertiumPipeline::Start(chain[0]);
            // When the first pipeline fails, its error is carried into onward, so the one check
            // below covers both.
            auto onward = first ? ApertiumPipeline::Start(chain[1]) : first.error();
            if (!onward) {
                return Error{onward.error().kind, "offline translation " + chain[0] + " then " + chain[1] +
                                                      " could not start: " + onward.error().text};
            }
            direction.pipeline = *std::move(first);
            direction.onward = *std::move(onward);
            direction.pipeline->Translate("ok");
            direction.onward->Translate("ok");
        } else if (auto package = ApertiumPipeline::PackageFor(spoken, target); !package.empty()) {
            // A pair this app installs is missing: say so rather than translate to nothing.
            return Error{ErrorKind::NotFound,
                         "offline translation from " + spoken + " to " + target + " missing (package " + package + ")"};
        } else {
            LogOnce("pair:" + spoken + ">" + target,
                    "== offline speech: no local translation from " + spoken + " to " + target + "; translations are empty");
        }
        // A target without a pair is stored too, so it still gets an entry, with empty text, in
        // every result.
        translator->_directions.push_back(std::move(direction));
    }
    return translator;
}

bool OfflineTranslator::Covers(const std::string& target) const {
    for (auto& direction : _directions) {
        if (direction.target == target) return direction.sameLanguage || direction.pipeline != nullptr;
    }
    return false;
}

TranslationList OfflineTranslator::TranslateAll(const std::string& text) {
    TranslationList list;
    for (auto& direction : _directions) {
        std::string translation;
        if (direction.sameLanguage) {
            // The "translation" into the spoken language repeats it, in the target's script
            // where that is Chinese of another script.
            translation = text::ChineseScript::ForLocale(text, direction.target);
        } else if (direction.pipeline) {
            // A failed translation becomes empty text, and an empty first leg skips the second
            // pipeline.
            translation = direction.pipeline->Translate(text).value_or("");
            if (direction.onward && !translation.empty()) translation = direction.onward->Translate(translation).value_or("");
        }
        list.emplace_back(direction.target, std::move(translation));
    }
    return list;
}

} // namespace parlivo::platform::speech
