/*
 * Wraps the SentencePiece library's processor so that the rest of the program sees plain strings,
 * ids and Result errors. Load creates the processor and reads the model into it; the other methods
 * forward to that processor, so an object is usable once Load has returned it.
 */
#include "platform/neural/SentencePiece.h"

#include <sentencepiece_processor.h>

namespace parlivo::platform::neural {

// Defined here because the header only forward-declares the processor, and unique_ptr needs the
// complete type to delete it.
SentencePiece::~SentencePiece() = default;

Result<std::unique_ptr<SentencePiece>> SentencePiece::Load(const std::filesystem::path& model) {
    auto spm = std::unique_ptr<SentencePiece>(new SentencePiece);
    spm->_processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
    std::error_code ec;
    // Checked before loading so that a missing file is NotFound and not Invalid; the error_code
    // overload reports trouble without throwing.
    if (!std::filesystem::is_regular_file(model, ec)) return Error{ErrorKind::NotFound, model.filename().string() + " is missing"};
    auto status = spm->_processor->Load(model.string());
    if (!status.ok()) {
        return Error{ErrorKind::Invalid,
                     model.filename().string() + " is not a SentencePiece model (" + std::string(status.message()) + ")"};
    }
    return spm;
}

std::vector<std::string> SentencePiece::Pieces(const std::string& text) const {
    std::vector<std::string> pieces;
    // The status is dropped here and in the three methods below, so callers get no sign of a
    // failure.
    _processor->Encode(text, &pieces).IgnoreError();
    return pieces;
}

std::vector<int> SentencePiece::Ids(const std::string& text) const {
    std::vector<int> ids;
    _processor->Encode(text, &ids).IgnoreError();
    return ids;
}

std::string SentencePiece::FromPieces(const std::vector<std::string>& pieces) const {
    std::string text;
    _processor->Decode(pieces, &text).IgnoreError();
    return text;
}

std::string SentencePiece::FromIds(const std::vector<int>& ids) const {
    std::string text;
    _processor->Decode(ids, &text).IgnoreError();
    return text;
}

int SentencePiece::Size() const { return _processor->GetPieceSize(); }

std::optional<int> SentencePiece::IdOf(const std::string& piece) const {
    int id = _processor->PieceToId(piece);
    // The library answers an unknown piece with the unknown id. Comparing the text tells that
    // apart from a request for the unknown piece itself, which does have an id.
    if (id == _processor->unk_id() && piece != _processor->IdToPiece(id)) return std::nullopt;
    return id;
}

const std::string& SentencePiece::PieceOf(int id) const { return _processor->IdToPiece(id); }

} // namespace parlivo::platform::neural
