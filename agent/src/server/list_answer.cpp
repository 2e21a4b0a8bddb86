#include "server/list_answer.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "core/app_state.hpp"
#include "infra/log.hpp"
#include "server/router.hpp"

namespace vantorel::server {

namespace {

// The statement of a list answer between two pieces, and how far it got.
struct ListCursor {
  std::unique_ptr<db::ReadSession> session;
  std::optional<db::Statement> statement;
  RowText row_text;
  db::StopFlag stop;
  std::uint64_t rows = 0;
  bool done = false;
};

// Steps rows into `out` until it holds `piece` bytes or the rows end (runs
// on the read side's threads).
Status read_piece(ListCursor& c, std::string& out, std::size_t piece) {
  while (out.size() < piece) {
    auto more = c.statement->step();
    if (!more) return fail(more.error());
    if (!*more) {
      c.done = true;
      c.statement.reset();
      return {};
    }
    if (c.rows++) out.push_back(',');
    if (auto st = c.row_text(out, c.statement->row()); !st) return st;
  }
  return {};
}

// Finalises the statement and closes the connection, on the read threads.
awaitable<void> finish(ListCursor& c) {
  if (c.statement) co_await c.session->run([&](db::Db&) { c.statement.reset(); });
  co_await c.session->close();
}

}  // namespace

awaitable<Reply> answer_list(RequestContext& ctx, db::ReadLane lane, ListStatement statement, RowText row_text) {
  const std::size_t piece = std::max<std::size_t>(1, ctx.server().options.list_piece_bytes);
  auto session = co_await db::ReadSession::open(ctx.state().reads, lane, ctx.client_gone());
  if (!session) co_return ApiError::database(session.error());

  auto cursor = std::make_shared<ListCursor>();
  cursor->session = std::move(*session);
  cursor->row_text = std::move(row_text);
  cursor->stop = ctx.client_gone();
  std::string text = "[";
  text.reserve(piece + 1024);
  auto first = co_await cursor->session->run([&](db::Db& conn) -> Status {
    auto prepared = statement(conn);
    if (!prepared) return fail(prepared.error());
    cursor->statement.emplace(std::move(*prepared));
    return read_piece(*cursor, text, piece);
  });
  if (!first || cursor->done) {
    co_await finish(*cursor);
    if (!first) co_return ApiError::database(first.error());
    text.push_back(']');
    co_return json_reply(std::move(text));
  }

  Reply reply(200);
  reply.add_header("content-type", "application/json");
  reply.set_stream([cursor, piece, text = std::move(text)](StreamWriter& out) mutable -> awaitable<void> {
    // The client leaving (or the server draining) stops the statement at once.
    out.on_close([stop = cursor->stop] { stop->store(true); });
    bool ok = co_await out.write(text);
    while (ok && !cursor->done) {
      text.clear();
      auto st = co_await cursor->session->run([&](db::Db&) { return read_piece(*cursor, text, piece); });
      if (!st) {
        if (!cursor->stop->load())
          log::warn("list answer cut short", {{"rows", cursor->rows}, {"error", st.error().message}});
        out.abort();
        break;
      }
      if (cursor->done) text.push_back(']');
      ok = co_await out.write(text);
    }
    // The client went away with rows still to read: the statement goes unfinished.
    if (!ok && !cursor->done) cursor->session->abandon();
    co_await finish(*cursor);
  });
  co_return reply;
}

}  // namespace vantorel::server
