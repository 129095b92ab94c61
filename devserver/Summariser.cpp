/*
 * Builds a summary or a to-do list by picking sentences of the transcript and scoring them by word
 * frequency, without a model. Text is decoded to code points, split into sentences and reduced to
 * terms; sentences whose terms recur across the transcript score higher. The system prompt decides
 * between summary and to-do list and names the output language, which affects the to-do title
 * alone. The chosen sentences go out in transcript order, in a summary each under a short heading.
 * The functions at the end give callers the same sentence, term and task rules.
 */
#include "Summariser.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

namespace parlivo::devserver {
namespace {

// A byte that cannot start a character, or a sequence cut off by the end of the text, is skipped
// one byte at a time, so bad input shortens the result but does not fail.
std::u32string Decode(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte tell how many bytes follow: 0xE9 >> 4 is 14, so two. E9
        // 9C 80 then becomes 0x09, 0x25C and finally 0x9700.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + extra >= s.size()) {
            ++i;
            continue;
        }
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

std::string Encode(const std::u32string& cps) {
    std::string out;
    for (char32_t cp : cps) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

bool IsCjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) ||
           (c >= 0x3400 && c <= 0x4DBF);
}

// Takes in the alphabets between 0xC0 and 0x2000 without the signs × and ÷. No range overlaps
// IsCjk, so a character belongs to one class at most. The ASCII test guards isalnum, which is
// defined for small values only.
bool IsWordChar(char32_t c) {
    return (c < 0x80 && std::isalnum(static_cast<int>(c))) || (c >= 0xC0 && c < 0x2000 && c != 0xD7 && c != 0xF7);
}

bool EndsSentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U';' || c == U'。' || c == U'！' || c == U'？' || c == U'；';
}

char32_t Lower(char32_t c) { return c < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c; }

const std::set<std::string>& StopWords() {
    static const std::set<std::string> words = {
        "the", "a", "an", "and", "or", "but", "is", "are", "was", "were", "be", "to", "of", "in", "on", "at", "for",
        "with", "that", "this", "it", "we", "you", "i", "he", "she", "they", "our", "your", "my", "so", "as", "by",
        "do", "did", "have", "has", "had", "not", "no", "yes", "okay", "ok", "um", "uh", "just", "then", "there",
        "el", "la", "los", "las", "de", "que", "y", "en", "un", "una", "es", "le", "les", "des", "et", "est", "der",
        "die", "das", "und", "ist", "o", "os", "as", "do", "da",
        // Words that carry no topic of their own, and would make a heading of one word that
        // says nothing ("Might", "More", "Been").
        "might", "could", "would", "should", "will", "shall", "can", "may", "must", "been", "being", "more", "most",
        "much", "many", "very", "also", "how", "what", "when", "which", "who", "his", "her", "their", "them", "him",
        "its", "from", "into", "than", "some", "any", "all", "if", "would", "about", "there", "here", "me", "us"};
    return words;
}

// Lower-case word tokens and CJK character pairs of a sentence.
std::vector<std::string> Terms(const std::u32string& sentence) {
    std::vector<std::string> terms;
    std::u32string word;
    auto flush = [&] {
        if (word.size() >= 2) {
            auto text = Encode(word);
            if (!StopWords().count(text)) terms.push_back(text);
        }
        word.clear();
    };
    for (std::size_t i = 0; i < sentence.size(); ++i) {
        char32_t c = sentence[i];
        if (IsCjk(c)) {
            flush();
            // CJK text often has no spaces between words, so overlapping pairs stand in for them:
            // 安排会议 gives 安排, 排会 and 会议. A character with no CJK character after it starts no pair.
            if (i + 1 < sentence.size() && IsCjk(sentence[i + 1])) terms.push_back(Encode({c, sentence[i + 1]}));
        } else if (IsWordChar(c)) {
            word += Lower(c);
        } else {
            flush();
        }
    }
    flush();
    return terms;
}

std::u32string Trim(std::u32string s) {
    auto space = [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n' || c == 0x3000; };
    while (!s.empty() && space(s.front())) s.erase(s.begin());
    while (!s.empty() && space(s.back())) s.pop_back();
    return s;
}

std::string LowerText(const std::u32string& s);

// The sentence as a key that ignores case, spacing and punctuation: a sentence said (or
// recognised) twice counts once.
std::string SentenceKey(const std::u32string& s) {
    std::u32string key;
    for (char32_t c : s) {
        if (IsCjk(c) || IsWordChar(c)) key += Lower(c);
    }
    return Encode(key);
}

// A line break ends a sentence and is dropped; a closing mark ends one and stays in it. The last
// sentence needs neither.
std::vector<std::u32string> Sentences(const std::string& transcript) {
    std::vector<std::u32string> out;
    std::u32string current;
    for (char32_t c : Decode(transcript)) {
        if (c == U'\n') {
            if (auto t = Trim(current); !t.empty()) out.push_back(t);
            current.clear();
            continue;
        }
        current += c;
        if (EndsSentence(c)) {
            if (auto t = Trim(current); !t.empty()) out.push_back(t);
            current.clear();
        }
    }
    if (auto t = Trim(current); !t.empty()) out.push_back(t);
    // After this each sentence has at least one term, which Summarise relies on when it divides by
    // the root of the term count. "Okay." goes, being a stop word alone.
    std::erase_if(out, [](const std::u32string& s) { return Terms(s).empty(); });
    std::set<std::string> seen;
    std::erase_if(out, [&](const std::u32string& s) { return !seen.insert(SentenceKey(s)).second; });
    return out;
}

// Whether a sentence reads as a task: a "we need to", "let's" or "will" form, or an
// imperative (it starts with a verb of the kind that tasks start with). Anything else,
// however often its words occur, is not an action item.
// procedure: also leave out what a chair says to run the meeting itself ("let's start").
bool IsTask(const std::string& lowerSentence, bool procedureIsNoTask = false) {
    static const std::vector<std::string> cues = {
        "need to", "needs to", "let's", "let us", " will ", "'ll ", "must ", "have to", "has to", "should ", "please ",
        "can you ", "could you ", "would you ", "will you ",
        "make sure", "remember to", "follow up", "deadline", "to-do", "需要", "必须", "请", "安排", "负责", "跟进",
        "记得", "hay que", "debemos", "necesit", "vamos a", "por favor", "il faut", "devons", "s'il vous plaît",
        "s'il te plaît", "je vais", "on va ", "nous allons", "voy a ", "va a ", " werde ", " wird ", " werden ", "müssen",
        "sollten", "bitte ", "dobbiamo", "bisogna", "per favore", "precisamos", "temos que",
        "нужно", "надо", "должны", "пожалуйста", "してください", "お願い", "までに", "해야", "주세요", "부탁", "يجب",
        "من فضلك", "moeten", "alsjeblieft", "musíme", "prosím", "harus", "tolong", "ต้อง", "กรุณา"};
    static const std::vector<std::string> procedure = {
        "let's start", "let us start", "let's begin", "let us begin", "let's get started", "let us get started",
        "let's move on", "let us move on", "let's talk about", "let us talk about", "let's go over", "let us go over",
        "let's go through", "let us go through", "let's keep it", "let's continue", "let us continue", "let's wrap up",
        "let us wrap up", "let's sum up", "let us sum up", "let's discuss", "let us discuss", "let's see", "let us see"};
    // The added spaces let cues with a space at either end match at the edges of the sentence, as
    // " will " does in "will do".
    std::string padded = " " + lowerSentence + " ";
    // The phrases are cut out before the cues are tried, as "let's" is itself a cue, and the rest
    // of the sentence still counts: "let's start, and anna will send the plan" remains a task
    // through " will ".
    for (auto& step : procedureIsNoTask ? procedure : std::vector<std::string>{}) {
        for (std::size_t at = 0; (at = padded.find(step, at)) != std::string::npos;) padded.replace(at, step.size(), " ");
    }
    for (auto& cue : cues) {
        if (padded.find(cue) != std::string::npos) return true;
    }
    // The simple future of Spanish, Portuguese and Italian, by its accented endings
    // ("reservará", "pediré", "enviarán", "farò"); "però" and "perciò" mean "but" and "so".
    static const std::vector<std::string> futures = {"rá", "ré", "rán", "rás", "rão", "rò", "rà"};
    std::string word;
    // Lengths are in bytes, where an accented letter counts two: "farò" has 5 and just passes, and
    // its last 3 bytes match "rò".
    auto future = [&] {
        if (word.size() < 5 || word == "però" || word == "perciò") return false;
        for (auto& ending : futures) {
            if (word.size() > ending.size() && word.compare(word.size() - ending.size(), ending.size(), ending) == 0) return true;
        }
        return false;
    };
    // Bytes with the high bit set belong to the word, which keeps accented letters whole. The last
    // word is tested only because padded ends with a space.
    for (char c : padded) {
        if (std::isalpha(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) & 0x80)) {
            word += c;
        } else {
            if (future()) return true;
            word.clear();
        }
    }
    static const std::set<std::string> verbs = {
        "send", "prepare", "call", "check", "review", "write", "finish", "book", "schedule", "update", "email", "ask",
        "fix", "share", "plan", "bring", "confirm", "submit", "remember", "contact", "order", "draft", "organise",
        "organize", "arrange", "buy", "tell", "invite", "print", "test", "move", "cancel", "add", "take", "thank",
        "find", "give", "put", "make", "get", "set"};
    // Skips whatever precedes the first ASCII letter, so "- send the file" yields "send".
    std::string first;
    for (char c : lowerSentence) {
        if (std::isalpha(static_cast<unsigned char>(c))) first += c;
        else if (!first.empty()) break;
    }
    return verbs.count(first) > 0;
}

std::string LowerText(const std::u32string& s) {
    std::u32string out;
    for (char32_t c : s) out += Lower(c);
    return Encode(out);
}

// The requested output language: the locale code that the prompt names after "使用".
std::string RequestedLanguage(const std::string& prompt) {
    // The last mention counts. Spaces before the code are skipped and the first other character
    // ends it: "使用 zh-CN 输出" gives "zh-CN", and "使用中文" gives an empty string.
    auto at = prompt.rfind("使用");
    if (at == std::string::npos) return "";
    std::string code;
    for (std::size_t i = at + std::string("使用").size(); i < prompt.size(); ++i) {
        char c = prompt[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            code += c;
        } else if (!code.empty() || c != ' ') {
            break;
        }
    }
    return code;
}

// The phrase of a sentence around one of its terms, as the sentence writes it: the term
// with the topic words next to it (up to four words, or six characters of CJK text), so
// that a heading reads as words of the text and not as one lower-cased token.
std::string PhraseAround(const std::u32string& sentence, const std::string& term) {
    auto cjk = Decode(term);
    if (!cjk.empty() && IsCjk(cjk[0])) {
        auto at = sentence.find(cjk);
        if (at == std::u32string::npos) return term;
        // Grows left to four characters in all, then right to six. For 安排 in 我们明天安排会议时间 the left
        // step adds 明天 and the right step 会议, giving 明天安排会议.
        std::size_t l = at, r = at + cjk.size();
        while (l > 0 && IsCjk(sentence[l - 1]) && r - l < 4) --l;
        while (r < sentence.size() && IsCjk(sentence[r]) && r - l < 6) ++r;
        return Encode(sentence.substr(l, r - l));
    }
    struct Word {
        std::u32string text;
        std::string lower;
    };
    std::vector<Word> words;
    std::u32string w;
    auto flush = [&] {
        if (!w.empty()) words.push_back({w, LowerText(w)});
        w.clear();
    };
    for (char32_t c : sentence) {
        // An apostrophe stays inside a word here but splits one in Terms. The term "client"
        // therefore equals no word when the sentence has "client's", and is returned as it is.
        if (IsWordChar(c) || c == U'\'') w += c;
        else flush();
    }
    flush();
    std::size_t i = 0;
    while (i < words.size() && words[i].lower != term) ++i;
    if (i == words.size()) return term;
    auto topic = [&](std::size_t k) { return words[k].lower.size() >= 2 && !StopWords().count(words[k].lower); };
    // Topic words join on the left first, up to three, then on the right until there are four
    // words. In "We review the quarterly budget report tomorrow" the term "budget" stops at "the"
    // and gives "Quarterly budget report tomorrow".
    std::size_t l = i, r = i;
    while (l > 0 && topic(l - 1) && r - l < 3) --l;
    while (r + 1 < words.size() && topic(r + 1) && r - l < 3) ++r;
    std::u32string phrase;
    for (std::size_t k = l; k <= r; ++k) phrase += (k > l ? U" " : U"") + words[k].text;
    if (!phrase.empty() && phrase[0] >= U'a' && phrase[0] <= U'z') phrase[0] = phrase[0] - 32;
    return Encode(phrase);
}

// index points into both the sentence list and the term list. topTerm is filled in later, for the
// chosen sentences alone.
struct Scored {
    std::size_t index;
    double score;
    std::string topTerm;
};

} // namespace

Summary Summarise(const std::vector<ChatTurn>& messages) {
    std::string prompt, transcript;
    for (auto& m : messages) {
        if (m.role == "system") prompt += m.content;
        else transcript += m.content + "\n";
    }
    const std::string lead = "内容如下:";
    // Text ahead of the marker is cut away with it, so it is neither scored nor quoted.
    if (auto at = transcript.find(lead); at != std::string::npos) transcript.erase(0, at + lead.size());

    bool todo = prompt.find("待办") != std::string::npos || LowerText(Decode(prompt)).find("to-do") != std::string::npos;
    std::string language = RequestedLanguage(prompt);
    bool chinese = language.rfind("zh", 0) == 0 || language.rfind("yue", 0) == 0;

    auto sentences = Sentences(transcript);
    std::map<std::string, int> frequency;
    std::vector<std::vector<std::string>> terms;
    for (auto& s : sentences) {
        terms.push_back(Terms(s));
        for (auto& t : terms.back()) ++frequency[t];
    }
    std::vector<Scored> scored;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        double sum = 0;
        for (auto& t : terms[i]) sum += frequency[t];
        // Dividing by the root rather than the count dampens length without cancelling it: two
        // terms of frequency 3 and 1 score 4 / 1.41, about 2.83, and four terms of frequency 1
        // score 2.
        scored.push_back({i, sum / std::sqrt(static_cast<double>(terms[i].size())), ""});
    }

    std::vector<Scored> chosen;
    if (todo) {
        for (auto& s : scored) {
            // Called without the procedure filter, so "let's start" counts as a task here, unlike
            // in ReadsAsTask.
            if (IsTask(LowerText(sentences[s.index]))) chosen.push_back(s);
        }
    } else {
        chosen = scored;
    }
    // Equal scores keep transcript order, so the earlier sentence survives the cut.
    std::stable_sort(chosen.begin(), chosen.end(), [](auto& a, auto& b) { return a.score > b.score; });
    // A third of the sentences, rounded up, between 1 and 5: 7 give 3 and 20 give 5. With no
    // sentences the lower bound has no effect, as the list is only shortened.
    std::size_t keep = todo ? 8 : std::clamp<std::size_t>((sentences.size() + 2) / 3, 1, 5);
    if (chosen.size() > keep) chosen.resize(keep);
    std::sort(chosen.begin(), chosen.end(), [](auto& a, auto& b) { return a.index < b.index; });

    // Each summary point is headed by its most frequent term that no earlier point used.
    std::set<std::string> used;
    for (auto& c : chosen) {
        int best = -1;
        std::string fallback;
        // fallback is the sentence's most frequent term, used or not; it heads the point when
        // earlier points have taken all its terms. Ties go to the term that comes first.
        for (auto& t : terms[c.index]) {
            if (fallback.empty() || frequency[t] > frequency[fallback]) fallback = t;
            if (!used.count(t) && frequency[t] > best) {
                best = frequency[t];
                c.topTerm = t;
            }
        }
        if (c.topTerm.empty()) c.topTerm = fallback;
        used.insert(c.topTerm);
    }

    std::string content;
    if (todo) {
        // The title stands even when no sentence reads as a task.
        content = chinese ? "待办事项如下:" : "To-do items:";
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            content += "\n" + std::to_string(i + 1) + ". " + Encode(sentences[chosen[i].index]);
        }
        content += "\n";
    } else {
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            if (i) content += "\n\n";
            std::string heading = PhraseAround(sentences[chosen[i].index], chosen[i].topTerm);
            content += "-" + heading + "\n" + std::to_string(i + 1) + "." + Encode(sentences[chosen[i].index]);
        }
    }
    Summary out;
    out.content = content;
    // A rough estimate of one token per four bytes, not a tokenizer's count. The added 1 keeps it
    // above zero: 400 bytes give 101.
    out.promptTokens = static_cast<int>((prompt.size() + transcript.size()) / 4 + 1);
    out.completionTokens = static_cast<int>(content.size() / 4 + 1);
    return out;
}

std::vector<std::string> TranscriptSentences(const std::string& transcript) {
    std::vector<std::string> out;
    for (auto& s : Sentences(transcript)) out.push_back(Encode(s));
    return out;
}

std::vector<std::string> TopicTerms(const std::string& text) { return Terms(Decode(text)); }

// Unlike Terms, this keeps one-letter words and stop words and leaves out CJK characters, which
// here only separate words.
std::vector<std::string> LowerWords(const std::string& text) {
    std::vector<std::string> words;
    std::u32string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(LowerText(word));
        word.clear();
    };
    for (char32_t c : Decode(text)) {
        if (IsWordChar(c) && !IsCjk(c)) word += c;
        else flush();
    }
    flush();
    return words;
}

// Lowers the text first because the cues are lower case, and sets aside phrases that only run the
// meeting.
bool ReadsAsTask(const std::string& sentence) { return IsTask(LowerText(Decode(sentence)), true); }

} // namespace parlivo::devserver
