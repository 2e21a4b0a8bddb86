#pragma once
// The shapes every rule and settings route shares (server/rules.cpp,
// server/voice_commands.cpp): the reads of a table or single row, and the
// updates of a row in its three forms.
//
// - full replacement: every body field is required, one UPDATE writes them;
// - merge: every body field is optional, the stored row is read first (none:
//   404), a field the body leaves out keeps its stored value, one UPDATE
//   writes them all;
// - field by field: one UPDATE per given field, no read, no existence check.
//
// A member of a form is a small struct naming its body, statement and
// stored row; the form's handler is a template over it:
//
//   {"PUT", "/api/audio-rules/{id}", update_route<AudioRuleUpdate>},
//
// An update that changed a row may hand the new settings to a running
// detector (`Handover`, live/rule_handover.hpp): `after_write` reads them
// while the connection is still held, `hand_over` gives them to the detector
// once it is released. An id that names no row hands nothing over.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/rules.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "model/records.hpp"
#include "server/http.hpp"

namespace vantorel::server::rules {

// A record's JSON; with `InUse` (a function of the record and its JSON),
// that function adds what a running detector uses in place of a stored value.
template <auto InUse, class Row>
model::ojson rule_json(const Row& row) {
  model::ojson j = model::to_json(row);
  if constexpr (!std::is_null_pointer_v<decltype(InUse)>) InUse(row, j);
  return j;
}

// GET of every row: a JSON array of the records, in the order read.
template <auto Read, auto InUse = nullptr>
awaitable<Reply> list_route(RequestContext& ctx) {
  auto rows = co_await with_shared_db(ctx.state(), [](db::Db& conn) { return Read(conn); });
  if (!rows) co_return ApiError::database(rows.error());
  model::ojson out = model::ojson::array();
  for (const auto& r : *rows) out.push_back(rule_json<InUse>(r));
  co_return json_reply(model::dump(out));
}

// GET of a single-row table: the record, or null without a row.
template <auto Read, auto InUse = nullptr>
awaitable<Reply> row_route(RequestContext& ctx) {
  auto row = co_await with_shared_db(ctx.state(), [](db::Db& conn) { return Read(conn); });
  if (!row) co_return ApiError::database(row.error());
  if (!*row) co_return json_reply("null");
  co_return json_reply(model::dump(rule_json<InUse>(**row)));
}

// A member that hands nothing to a running component.
struct NoHandover {
  using Handover = std::monostate;
  template <class Values>
  static std::optional<Handover> after_write(db::Db&, AppState&, const Values&) {
    return std::nullopt;
  }
  static void hand_over(AppState&, const Handover&) {}
};

// A member of the full form whose body is stored as sent.
struct StoredAsSent {
  template <class Body>
  static void prepare(Body&) {}
};

// The body with each field it leaves out taken from the stored row's field of
// the same name.
template <class Row, class Body>
Body merged_body(const Row& stored, Body body) {
  model::for_each_field(body, [&](std::string_view key, auto& value) {
    using V = std::remove_cvref_t<decltype(value)>;
    if (value) return;
    model::for_each_field(stored, [&](std::string_view stored_key, const auto& s) {
      if constexpr (std::is_same_v<V, std::optional<std::remove_cvref_t<decltype(s)>>>) {
        if (stored_key == key) value = s;
      }
    });
  });
  return body;
}

// The values one update writes: the body (full form), or the body merged
// over the stored row (merge form, the member has `read`).
template <class M>
std::expected<typename M::Body, ApiError> update_values(db::Db& conn, const typename M::Body& body, std::int64_t id) {
  if constexpr (requires { M::read(conn, id); }) {
    auto stored = M::read(conn, id);
    if (!stored) return std::unexpected(ApiError::database(stored.error()));
    if (!*stored) return std::unexpected(ApiError::not_found(M::missing(id)));
    return merged_body(**stored, body);
  } else {
    return body;
  }
}

// PUT of one row in the full or merge form; {"ok":true}.
template <class M>
awaitable<Reply> update_route(RequestContext& ctx) {
  using Body = typename M::Body;
  using H = typename M::Handover;
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<Body>(text); });
  if (!body) co_return std::move(body.error());
  if constexpr (requires { M::prepare(*body); }) M::prepare(*body);
  const std::int64_t id = ctx.id();
  AppState& state = ctx.state();
  auto done = co_await with_shared_db(state, [&](db::Db& conn) -> std::expected<std::optional<H>, ApiError> {
    auto values = update_values<M>(conn, *body, id);
    if (!values) return std::unexpected(std::move(values.error()));
    auto changed = db::update_row(conn, M::statement, *values, id);
    if (!changed) return std::unexpected(ApiError::database(changed.error()));
    if (*changed == 0) return std::optional<H>{};
    return M::after_write(conn, state, *values);
  });
  if (!done) co_return std::move(done.error());
  if (*done) M::hand_over(state, **done);
  co_return json_reply(R"({"ok":true})");
}

// PUT of one row field by field (catch phrases, voice commands); {"ok":true}
// also when the id names no row.
template <class Body, db::FieldTable Table>
awaitable<Reply> field_update_route(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<Body>(text); });
  if (!body) co_return std::move(body.error());
  const std::int64_t id = ctx.id();
  auto changed = co_await with_shared_db(ctx.state(),
                                         [&](db::Db& conn) { return db::update_given_fields(conn, Table, *body, id); });
  if (!changed) co_return ApiError::database(changed.error());
  co_return json_reply(R"({"ok":true})");
}

// DELETE of one row by id; {"ok":true} also when no row had the id.
template <auto Delete>
awaitable<Reply> delete_route(RequestContext& ctx) {
  const std::int64_t id = ctx.id();
  auto removed = co_await with_shared_db(ctx.state(), [id](db::Db& conn) { return Delete(conn, id); });
  if (!removed) co_return ApiError::database(removed.error());
  co_return json_reply(R"({"ok":true})");
}

// {"id": id}
inline Reply created_reply(std::int64_t id) { return json_reply("{\"id\":" + std::to_string(id) + "}"); }

}  // namespace vantorel::server::rules
