#pragma once
// The spoken words of a clip, read from the stored transcriptions of its
// stream: the words of a reel that has no word list of its own.
#include <expected>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::reels {

struct WordsError {
  enum class Kind { no_stream, database } kind = Kind::database;
  std::string message;
};

// The words in seconds from the clip's start, clamped to the clip, by start
// (stable). A clip without a stream gives Kind::no_stream.
std::expected<std::vector<model::AlignedWord>, WordsError> query_reel_transcriptions(db::Db& db,
                                                                                     const model::Clip& clip);

}  // namespace vantorel::reels
