#include "AssistantPrompts.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace parlivo::devserver {
namespace {

const std::string TodoMark = "会议的待办事项";
const std::string SummaryMark = "会议摘要";
const std::string LanguageMark = "使用";
const std::string Lead = "内容如下:";

std::string Trim(std::string s) {
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
    while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool Chinese(const std::string& locale) { return locale.rfind("zh", 0) == 0 || locale.rfind("yue", 0) == 0; }

std::string TodoHeading(const std::string& locale) { return Chinese(locale) ? "待办事项如下:" : "To-do items:"; }

// A numbered item line ("1. ...", "2) ..."), its text; nothing for any other line.
std::optional<std::string> ItemText(const std::string& line) {
    std::string t = Trim(line);
    std::size_t digits = 0;
    while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits]))) ++digits;
    if (digits == 0 || digits > 3 || digits >= t.size() || (t[digits] != '.' && t[digits] != ')')) return std::nullopt;
    std::string text = Trim(t.substr(digits + 1));
    if (text.empty()) return std::nullopt;
    std::string lower = Lower(text);
    // "1. None": the model's way of saying there is nothing to do.
    for (const char* nothing : {"none", "none.", "n/a", "no action items", "no action items."}) {
        if (lower == nothing) return std::nullopt;
    }
    return text;
}

// A summary line as the assistant shows it: a bullet point "- text", or a line of prose as
// it came; nothing for an empty line.
std::optional<std::string> SummaryLine(const std::string& line) {
    std::string t = Trim(line);
    if (t.empty()) return std::nullopt;
    if (auto item = ItemText(t)) return "- " + *item;
    for (const char* bullet : {"- ", "* ", "\xE2\x80\xA2 "}) { // "•"
        if (t.rfind(bullet, 0) == 0) {
            std::string text = Trim(t.substr(std::string(bullet).size()));
            if (text.empty()) return std::nullopt;
            return "- " + text;
        }
    }
    return t;
}

// The share of a line's topic words that a set of said words holds.
double Covered(const std::set<std::string>& wanted, const std::set<std::string>& said) {
    if (wanted.empty()) return 0;
    std::size_t n = 0;
    for (auto& t : wanted) n += said.count(t);
    return double(n) / double(wanted.size());
}

std::set<std::string> TermSet(const std::string& text) {
    auto t = TopicTerms(text);
    return {t.begin(), t.end()};
}

// The transcript as sentences with their topic words, for the model's lines to be checked
// against.
// The script a term is written in, near enough to tell one from another: Latin letters,
// CJK characters and kana, Hangul, or else the first byte of its UTF-8 (Cyrillic, Arabic...).
int ScriptOf(const std::string& term) {
    const unsigned char b = term.empty() ? 0 : static_cast<unsigned char>(term[0]);
    if (b < 0xCA) return 0;
    if (b >= 0xE3 && b <= 0xE9) return 1;
    if (b >= 0xEA && b <= 0xED) return 2;
    return b;
}

// The language a text in letters is written in, by its function words; empty when they do
// not tell.
std::string LetterLanguage(const std::string& text) {
    static const std::map<std::string, std::set<std::string>> languages = {
        {"en", {"the", "and", "of", "to", "is", "was", "are", "with", "that", "this", "for", "will", "we", "it"}},
        {"es", {"el", "la", "los", "las", "que", "y", "de", "es", "en", "un", "una", "por", "para", "con", "del"}},
        {"fr", {"le", "les", "des", "et", "est", "de", "la", "un", "une", "pour", "avec", "que", "du", "nous"}},
        {"de", {"der", "die", "das", "und", "ist", "nicht", "mit", "wir", "ein", "eine", "zu", "den", "dem"}},
        {"it", {"il", "lo", "gli", "la", "che", "di", "del", "della", "un", "una", "per", "con", "non", "sono"}},
        {"pt", {"o", "os", "as", "do", "da", "de", "que", "um", "uma", "para", "com", "em", "não", "no"}},
        {"nl", {"de", "het", "een", "en", "van", "is", "dat", "niet", "met", "voor", "op", "wij", "ik"}},
        {"cs", {"a", "je", "se", "na", "v", "že", "to", "s", "z", "jsme", "ale", "jsou", "pro"}},
        {"id", {"yang", "dan", "di", "ke", "dari", "ini", "itu", "untuk", "dengan", "tidak", "kita", "akan"}},
    };
    std::map<std::string, int> score;
    for (auto& word : LowerWords(text)) {
        for (auto& [language, words] : languages) score[language] += words.count(word) ? 1 : 0;
    }
    std::string best;
    int most = 1; // one word tells nothing
    for (auto& [language, n] : score) {
        if (n > most) {
            best = language;
            most = n;
        }
    }
    return best;
}

struct Said {
    std::vector<std::string> sentences;
    std::vector<std::set<std::string>> terms;
    std::set<std::string> all; // every sentence's terms
    std::set<int> scripts;     // the scripts they are written in
    std::string language;      // of the words in letters, when their function words tell
    explicit Said(const std::string& transcript)
        : sentences(TranscriptSentences(transcript)), language(LetterLanguage(transcript)) {
        for (auto& s : sentences) {
            auto t = TopicTerms(s);
            terms.emplace_back(t.begin(), t.end());
            all.insert(t.begin(), t.end());
        }
        for (auto& t : all) scripts.insert(ScriptOf(t));
    }
};

// Whether a said word is the line's word, near enough: the same, or (letters) the same
// first five ("released", "release").
bool SaidAs(const std::string& term, const Said& said) {
    if (said.all.count(term)) return true;
    constexpr std::size_t Stem = 5;
    if (ScriptOf(term) == 1 || term.size() < Stem) return false;
    auto near = said.all.lower_bound(term.substr(0, Stem));
    return near != said.all.end() && near->compare(0, Stem, term, 0, Stem) == 0;
}

// The share of a line's topic words that the transcript never says: what a small model
// made up when a part gave it little to say ("The meeting was held on April 15th ... by
// representatives of the university"). Not counted: the words a report of any meeting
// uses of its own. A line in another language than the talk is no invention (asked for
// Spanish, a small model may answer in English): none when its function words tell
// another language, and words of a script the transcript does not use are not counted.
double Unsaid(const std::string& line, const Said& said) {
    static const std::set<std::string> reporting = {
        "meeting", "meetings", "transcript", "discussed", "discuss", "discusses", "discussion", "mentioned",
        "mentions", "mention", "suggests", "suggested", "suggest", "agrees", "agreed", "agree", "confirms",
        "confirmed", "proposes", "proposed", "decided", "decides", "team", "main", "points", "topics", "talked",
        "talk", "about", "also", "speaker", "speakers", "attendees", "participants"};
    auto language = LetterLanguage(line);
    if (!language.empty() && !said.language.empty() && language != said.language) return 0;
    std::size_t counted = 0, unsaid = 0;
    for (auto& term : TermSet(line)) {
        if (reporting.count(term) || !said.scripts.count(ScriptOf(term))) continue;
        ++counted;
        unsaid += !SaidAs(term, said);
    }
    return counted == 0 ? 0.0 : double(unsaid) / double(counted);
}

// An action item stands only on what was said: a sentence that reads as a task and shares
// a good part of the item's words, alone or with the sentence next to it holding most of
// them. A small model lists plain narration as to-dos, and now and then something nobody
// said; neither survives this. The task's sentence, or nothing.
std::optional<std::size_t> TaskSaid(const std::string& item, const Said& said) {
    auto wanted = TermSet(item);
    if (wanted.empty()) return std::nullopt;
    const std::size_t least = std::max<std::size_t>(2, (wanted.size() * 3 + 9) / 10);
    std::optional<std::size_t> best;
    double bestCover = 0;
    for (std::size_t k = 0; k < said.sentences.size(); ++k) {
        std::size_t own = 0;
        for (auto& t : wanted) own += said.terms[k].count(t);
        if (own < std::min(least, wanted.size()) || !ReadsAsTask(said.sentences[k])) continue;
        double cover = Covered(wanted, said.terms[k]);
        for (std::size_t j : {k - 1, k + 1}) {
            if (j >= said.sentences.size()) continue; // k - 1 wraps round at the first
            std::set<std::string> both = said.terms[k];
            both.insert(said.terms[j].begin(), said.terms[j].end());
            cover = std::max(cover, Covered(wanted, both));
        }
        if (cover >= 0.5 && cover > bestCover) {
            best = k;
            bestCover = cover;
        }
    }
    return best;
}

// An item of several sentences, as a small model writes when it copies a whole utterance:
// the sentences that read as a task ("That's fair. Let's release on Tuesday. That's
// tighter." is "Let's release on Tuesday."); the item as it is when none or all of them do.
std::string TaskSentences(const std::string& item) {
    auto sentences = TranscriptSentences(item);
    if (sentences.size() < 2) return item;
    std::string kept;
    for (auto& sentence : sentences) {
        if (!ReadsAsTask(sentence)) continue;
        if (!kept.empty()) kept += ' ';
        kept += Trim(sentence);
    }
    return kept.empty() ? item : kept;
}

// Whether a summary line only repeats what was said, sentence by sentence, as a small
// model does when it cannot say what a text is about: each of its sentences has most of
// its words in one sentence of the transcript and is not much shorter (a sentence of one
// or two topic words, all of them in one said sentence). The sentences it repeats, or
// nothing when it says anything of its own.
std::optional<std::set<std::size_t>> Quotes(const std::string& line, const Said& said) {
    std::set<std::size_t> quoted;
    for (auto& sentence : TranscriptSentences(line)) {
        auto wanted = TermSet(sentence);
        if (wanted.empty()) continue;
        std::optional<std::size_t> from;
        for (std::size_t k = 0; k < said.terms.size() && !from; ++k) {
            double cover = Covered(wanted, said.terms[k]);
            if (wanted.size() < 3 ? cover == 1.0
                                  : cover >= 0.75 && double(wanted.size()) >= 0.7 * double(said.terms[k].size())) {
                from = k;
            }
        }
        if (!from) return std::nullopt;
        quoted.insert(*from);
    }
    if (quoted.empty()) return std::nullopt;
    return quoted;
}

class AssistantPromptGenerator final : public ChatGenerator {
public:
    explicit AssistantPromptGenerator(std::shared_ptr<const ChatGenerator> model) : _model(std::move(model)) {}
    const std::string& Name() const override { return _model->Name(); }
    int ContextLength() const override { return _model->ContextLength(); }
    // For the assistant's requests, the largest part: what one generation must hold.
    int CountTokens(const std::vector<ChatTurn>& messages) const override {
        auto task = RecogniseAssistantTask(messages);
        if (!task) return _model->CountTokens(messages);
        int most = 0;
        for (auto& part : Parts(*task)) most = std::max(most, _model->CountTokens(Instruction(*task, part)));
        return most;
    }
    Generated Generate(const std::vector<ChatTurn>& messages, const GenerateOptions& options,
                       const std::function<void(const std::string&)>& onText) const override {
        auto task = RecogniseAssistantTask(messages);
        if (!task) return _model->Generate(messages, options, onText);
        const bool todo = task->kind == AssistantTask::Kind::Todo;
        auto parts = Parts(*task);

        Generated out;
        out.parts = static_cast<int>(parts.size());
        out.finishReason = "stop";
        // A to-do list: its heading once the model writes (the waiting panel stays while it
        // reads the transcript), then each numbered item once its line is complete. A
        // summary: each line once complete. Either way a line that repeats an earlier one
        // (the same point made by two parts) is left out.
        auto emit = [&](const std::string& text) {
            out.text += text;
            if (onText) onText(text);
        };
        auto head = [&] {
            if (todo && out.text.empty()) emit(TodoHeading(task->locale) + "\n");
        };
        std::vector<std::set<std::string>> shown;
        std::set<std::string> tasksTaken; // the sentences that items already stand on
        int number = 0;
        std::vector<std::string> quotes; // summary lines of the part being read that only quote it
        std::set<std::size_t> copied;    // and the part's sentences they repeat
        auto show = [&](const std::string& text) {
            auto terms = TermSet(text);
            for (auto& earlier : shown) {
                if (Covered(terms, earlier) >= 0.75 && Covered(earlier, terms) >= 0.75) return false;
            }
            shown.push_back(std::move(terms));
            emit(todo ? std::to_string(++number) + ". " + text + "\n" : text + "\n");
            return true;
        };
        // One line of the model's answer to a part; false when it was left out (or, a quote,
        // held back until the part's answer is complete).
        auto takeLine = [&](const std::string& line, const Said& said, bool quotesAllowed) {
            auto text = todo ? ItemText(line) : SummaryLine(line);
            if (!text) return false;
            if (todo) {
                text = TaskSentences(*text);
                auto at = TaskSaid(*text, said);
                if (!at || Unsaid(*text, said) > MostUnsaidInATask) return false;
                if (!tasksTaken.insert(said.sentences[*at]).second) return false;
            } else if (auto repeated = quotesAllowed ? std::nullopt : Quotes(*text, said)) {
                quotes.push_back(*text);
                copied.insert(repeated->begin(), repeated->end());
                return false;
            } else if (!quotesAllowed && Unsaid(*text, said) > MostUnsaidInASummary) {
                return false;
            }
            return show(*text);
        };
        // Each part gets its share of the answer budget: enough for a few points, and not so
        // much that a model that rambles keeps the reader waiting.
        const int share = std::min({options.maxTokens, PartAnswerTokens,
                                    std::max(96, options.maxTokens / std::max<int>(1, parts.size()))});
        auto ask = [&](const std::vector<ChatTurn>& instruction, const Said& said, bool quotesAllowed, int& taken) {
            GenerateOptions partOptions = options;
            partOptions.maxTokens = std::min(share, options.maxTokens - out.completionTokens);
            if (partOptions.maxTokens <= 0) {
                out.finishReason = "length";
                return false;
            }
            std::string pending;
            auto r = _model->Generate(instruction, partOptions, [&](const std::string& piece) {
                head();
                pending += piece;
                for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                    taken += takeLine(pending.substr(0, nl), said, quotesAllowed);
                    pending.erase(0, nl + 1);
                }
            });
            out.promptTokens += r.promptTokens;
            out.completionTokens += r.completionTokens;
            if (r.finishReason == "cancelled" || r.finishReason == "timeout") {
                out.finishReason = r.finishReason;
                return false;
            }
            // A line cut off by the budget is left out; a last line without its break is not.
            if (r.finishReason == "stop") taken += takeLine(pending, said, quotesAllowed);
            return true;
        };
        for (auto& part : parts) {
            Said said(part);
            int taken = 0;
            quotes.clear();
            copied.clear();
            if (!ask(Instruction(*task, part), said, false, taken)) break;
            if (todo || taken > 0 || quotes.empty()) continue;
            // A summary that only quoted the text: some sentences picked out of many are what
            // was said that matters, in the talk's own language, and are shown. The part
            // copied out (more than two thirds of it) is no summary; it is asked for again, as
            // what the text is about, and a small model then writes a line of its own.
            if (copied.size() * 3 <= said.sentences.size() * 2) {
                for (auto& quote : quotes) show(quote);
            } else if (!ask(AboutInstruction(*task, part), said, true, taken)) {
                break;
            }
        }
        head();
        return out;
    }

private:
    // The transcript in parts of a few minutes of talk, whole lines each: the first part's answer
    // starts within seconds, however long the meeting, and a small model keeps to the point
    // of a few minutes of talk better than of an hour. A long meeting has at most MaxParts
    // parts, longer ones.
    // A to-do list is read in shorter parts than a summary: a small model lists the tasks of
    // a couple of minutes of talk well, and of five minutes only the first.
    static constexpr int SummaryPartTokens = 480;
    static constexpr int TodoPartTokens = 240;
    static constexpr int MaxParts = 16;
    static constexpr int PartAnswerTokens = 256;
    // A summary line says things in its own words, a task mostly in the words it was given.
    // What a part is about, asked when its lines only quoted, is the model's own words by
    // request and is not held to this.
    static constexpr double MostUnsaidInASummary = 0.4;
    static constexpr double MostUnsaidInATask = 0.25;
    std::vector<std::string> Parts(const AssistantTask& task) const {
        const std::string& transcript = task.transcript;
        const int wanted = task.kind == AssistantTask::Kind::Todo ? TodoPartTokens : SummaryPartTokens;
        std::vector<std::pair<std::string, int>> lines;
        const int empty = _model->CountTokens({{"user", ""}});
        int total = 0;
        for (std::size_t at = 0; at < transcript.size();) {
            std::size_t nl = transcript.find('\n', at);
            std::size_t end = nl == std::string::npos ? transcript.size() : nl + 1;
            std::string line = transcript.substr(at, end - at);
            at = end;
            if (Trim(line).empty()) continue;
            int tokens = std::max(1, _model->CountTokens({{"user", line}}) - empty);
            lines.emplace_back(std::move(line), tokens);
            total += tokens;
        }
        const int size = std::max(wanted, (total + MaxParts - 1) / MaxParts);
        std::vector<std::string> parts;
        int partTokens = 0;
        for (auto& [line, tokens] : lines) {
            if (parts.empty() || (partTokens > 0 && partTokens + tokens > size)) {
                parts.emplace_back();
                partTokens = 0;
            }
            parts.back() += line;
            partTokens += tokens;
        }
        if (parts.empty()) parts.emplace_back();
        return parts;
    }

    // For a summary, in place of the model's own system prompt, which names it and its maker:
    // a small model so told writes about itself when a transcript gives it little to say.
    // No name for the model to take up either: told it is "a meeting assistant", it wrote of
    // "meeting assistant Anna".
    static constexpr const char* Role = "You summarise transcripts. Answer only from the transcript you are given.";
    static std::vector<ChatTurn> Instruction(const AssistantTask& task, const std::string& part) {
        std::string language = LanguageName(task.locale);
        std::string answerIn = language.empty() ? "" : " Answer in " + language + ".";
        if (task.kind == AssistantTask::Kind::Todo) {
            // The model's own system prompt: with it the smallest model lists the tasks it was
            // told; with the assistant's role it lists the small talk instead.
            return {{"user", "Meeting transcript:\n" + Trim(part) +
                                 "\n\nList the action items from this meeting, one per line, numbered 1., 2., 3. If "
                                 "there are none, answer None." +
                                 answerIn}};
        }
        return {{"system", Role}, {"user", "Transcript:\n" + Trim(part) +
                             "\n\nList the main points of this meeting transcript as two or three short bullet points "
                             "starting with \"- \". Use your own words." +
                             answerIn}};
    }
    static std::vector<ChatTurn> AboutInstruction(const AssistantTask& task, const std::string& part) {
        std::string language = LanguageName(task.locale);
        return {{"system", Role}, {"user", "Transcript:\n" + Trim(part) + "\n\nWhat is this transcript about?" +
                             (language.empty() ? "" : " Answer in " + language + ".")}};
    }

    std::shared_ptr<const ChatGenerator> _model;
};

} // namespace

std::optional<AssistantTask> RecogniseAssistantTask(const std::vector<ChatTurn>& messages) {
    if (messages.size() != 2 || messages[0].role != "system" || messages[1].role != "user") return std::nullopt;
    const std::string& prompt = messages[0].content;
    AssistantTask task{AssistantTask::Kind::Todo, "", ""};
    if (prompt.find(TodoMark) != std::string::npos) {
        task.kind = AssistantTask::Kind::Todo;
    } else if (prompt.find(SummaryMark) != std::string::npos) {
        task.kind = AssistantTask::Kind::Summary;
    } else {
        return std::nullopt;
    }
    // The locale code that follows the last "使用".
    if (auto at = prompt.rfind(LanguageMark); at != std::string::npos) {
        for (std::size_t i = at + LanguageMark.size(); i < prompt.size(); ++i) {
            char c = prompt[i];
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') task.locale += c;
            else break;
        }
    }
    const std::string& content = messages[1].content;
    task.transcript = content.rfind(Lead, 0) == 0 ? content.substr(Lead.size()) : content;
    return task;
}

std::string LanguageName(const std::string& locale) {
    static const std::map<std::string, std::string> names{
        {"zh-CN", "Chinese (Simplified)"}, {"zh-TW", "Chinese (Traditional)"}, {"zh-HK", "Cantonese (Traditional Chinese)"},
        {"yue", "Cantonese (Traditional Chinese)"}, {"en", "English"}, {"ja", "Japanese"}, {"es", "Spanish"},
        {"de", "German"}, {"fr", "French"}, {"it", "Italian"}, {"ru", "Russian"}, {"ko", "Korean"}, {"ar", "Arabic"},
        {"cs", "Czech"}, {"nl", "Dutch"}, {"id", "Indonesian"}, {"pt", "Portuguese"}, {"th", "Thai"}, {"zh", "Chinese"}};
    if (auto it = names.find(locale); it != names.end()) return it->second;
    auto it = names.find(locale.substr(0, locale.find('-')));
    return it == names.end() ? "" : it->second;
}

std::shared_ptr<const ChatGenerator> AssistantPromptsFor(std::shared_ptr<const ChatGenerator> model) {
    return std::make_shared<AssistantPromptGenerator>(std::move(model));
}

} // namespace parlivo::devserver
