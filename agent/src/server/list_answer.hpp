#pragma once
// List answers from the read side: the JSON array of the rows of one
// statement, each row written as its record writes itself (the same bytes as
// model::record_array_text). The statement runs on a read-only connection
// of the read side (db/read_side.hpp), with the time budget, and stops when
// the client goes away. A list that fits in one piece
// (ServerOptions::list_piece_bytes) is answered whole; a longer one goes out
// chunked, one piece at a time, the statement waiting between two pieces,
// so that no answer is ever held in memory whatever its size.
//
//   co_return co_await answer_records<model::ChatMessage>(ctx, db::ReadLane::scans,
//       [&](db::Db& c) { return db::chat_history_statement(c, filter); });
#include <cstdint>
#include <functional>
#include <string>

#include "db/read_side.hpp"
#include "db/rows.hpp"
#include "db/sqlite.hpp"
#include "model/json_write.hpp"
#include "server/http.hpp"

namespace vantorel::server {

// Prepares and binds the list's statement on the read connection.
using ListStatement = std::function<Result<db::Statement>(db::Db& conn)>;
// Appends the JSON text of one row to `out`.
using RowText = std::function<Status(std::string& out, const db::Row& row)>;

// The lane of a list of `limit` rows from `offset` (SQLite's reading: a
// negative limit is every row): a page of at most kPageRows rows that
// starts within kPageOffset rows costs what it answers and takes the pages
// lane; every row, a long page or a far one takes the scans lane.
inline constexpr std::int64_t kPageRows = 1000;
inline constexpr std::int64_t kPageOffset = 10000;
constexpr db::ReadLane lane_for_page(std::int64_t limit, std::int64_t offset) {
  return limit >= 0 && limit <= kPageRows && offset <= kPageOffset ? db::ReadLane::pages : db::ReadLane::scans;
}

// Answers the rows of `statement` in `lane`. A database error before the
// first byte is the database's answer (busy: 503); one later cuts the
// streamed answer short (StreamWriter::abort).
awaitable<Reply> answer_list(RequestContext& ctx, db::ReadLane lane, ListStatement statement, RowText row_text);

template <model::JsonRecord T>
awaitable<Reply> answer_records(RequestContext& ctx, db::ReadLane lane, ListStatement statement) {
  return answer_list(ctx, lane, std::move(statement), db::append_row_text<T>);
}

}  // namespace vantorel::server
