#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace parlivo::platform::neural {

// A SentencePiece model (source.spm, spiece.model, sentencepiece.bpe.model) read with the
// SentencePiece library. Splits text into pieces and joins pieces back into text; ids are
// the model's own (T5 uses them directly, Marian and M2M100 map pieces through vocab.json).
class SentencePiece {
public:
    // NotFound when the file is not there, Invalid when it is not a SentencePiece model.
    static Result<std::unique_ptr<SentencePiece>> Load(const std::filesystem::path& model);
    ~SentencePiece();

    std::vector<std::string> Pieces(const std::string& text) const;
    std::vector<int> Ids(const std::string& text) const;
    std::string FromPieces(const std::vector<std::string>& pieces) const;
    std::string FromIds(const std::vector<int>& ids) const;
    int Size() const;
    std::optional<int> IdOf(const std::string& piece) const; // none for a piece the model lacks
    const std::string& PieceOf(int id) const;

private:
    SentencePiece() = default;
    std::unique_ptr<sentencepiece::SentencePieceProcessor> _processor;
};

} // namespace parlivo::platform::neural
