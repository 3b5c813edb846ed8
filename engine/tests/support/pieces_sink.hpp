// A text sink that hands its text on in small pieces and keeps them joined, to compare what a
// writer gives in pieces with the text it gives whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "format/writing.hpp"

namespace qm::test {

class PiecesSink {
public:
    explicit PiecesSink(std::size_t piece_bytes = 4096)
        : sink_(
              [this](std::string_view piece) {
                  if (piece.empty()) ++empty_pieces_;
                  joined_ += piece;
                  ++pieces_;
              },
              piece_bytes) {}
    PiecesSink(const PiecesSink&) = delete;
    PiecesSink& operator=(const PiecesSink&) = delete;

    TextSink& sink() { return sink_; }
    const std::string& joined() const { return joined_; }
    std::size_t pieces() const { return pieces_; }
    std::size_t empty_pieces() const { return empty_pieces_; }

private:
    TextSink sink_;
    std::string joined_;
    std::size_t pieces_ = 0;
    std::size_t empty_pieces_ = 0;
};

}  // namespace qm::test
