/*
 * Decides whether a candidate database holds only what the agent's own schema code makes. A
 * reference is built by running create_schema in an in-memory database, and its sqlite_master
 * rows, text encoding and user_version are kept while the process runs. Each object of the
 * candidate is looked up there by name and its SQL compared as tokens, tables definition by
 * definition and other objects as a whole. The first difference ends the check with an error that
 * names it. Apart from this, the file size can be read from a raw SQLite header without opening
 * the database.
 */
#include "db/own_schema.hpp"

#include <map>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "db/schema.hpp"

namespace vantorel::db {

namespace {

using Tokens = std::vector<std::string>;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The dot keeps a number such as 1.5 in one token, and bytes from 0x80 up keep a UTF-8 identifier
// whole. The cast matters where char is signed: such bytes would be negative and fail the last
// comparison.
bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_' || c == '$' ||
         c == '.' || u >= 0x80;
}

// The tokens of a SQL text: words (keywords, identifiers, numbers) in lower
// case, string literals as written, and every other character alone, except
// that the comment openers "--" and "/*" are tokens of their own, so that a
// comment never reads like the text it hides. Blanks only separate. None
// when a string literal is left open.
std::optional<Tokens> sql_tokens(std::string_view sql) {
  Tokens out;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (is_blank(c)) {
      ++i;
    } else if (is_word_char(c)) {
      std::size_t j = i;
      while (j < sql.size() && is_word_char(sql[j])) ++j;
      out.push_back(text::lower_ascii(sql.substr(i, j - i)));
      i = j;
    } else if (c == '\'') {
      // '' inside a literal is one quote.
      std::size_t j = i + 1;
      // Stops with j on the closing quote. For 'a''b' the quotes at 2 and 3 are a pair, so j jumps
      // to 4, and the quote at 5 ends the literal: six characters, both outer quotes included.
      for (;;) {
        if (j >= sql.size()) return std::nullopt;
        if (sql[j] == '\'') {
          if (j + 1 < sql.size() && sql[j + 1] == '\'') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      out.emplace_back(sql.substr(i, j + 1 - i));
      i = j + 1;
    } else if ((c == '-' || c == '/') && i + 1 < sql.size() && sql[i + 1] == (c == '-' ? '-' : '*')) {
      out.emplace_back(sql.substr(i, 2));
      i += 2;
    } else {
      out.emplace_back(1, c);
      ++i;
    }
  }
  return out;
}

// A CREATE TABLE statement in parts: what comes before the opening
// parenthesis, the column definitions and table constraints between the
// parentheses, and what follows the closing one (WITHOUT ROWID, STRICT).
struct TableShape {
  Tokens head;
  std::vector<Tokens> items;
  Tokens tail;
};

// Splits at the commas of the outermost parentheses only. "create table t (a integer, check (a in
// (1, 2))) strict" gives the head "create table t", the items "a integer" and "check ( a in ( 1 ,
// 2 ) )", and the tail "strict"; the comma between 1 and 2 is met at depth 3 and stays in its
// item. A statement without an opening parenthesis, such as CREATE TABLE ... AS SELECT, has no
// shape.
std::optional<TableShape> table_shape(const Tokens& tokens) {
  TableShape shape;
  std::size_t i = 0;
  while (i < tokens.size() && tokens[i] != "(") shape.head.push_back(tokens[i++]);
  if (i == tokens.size()) return std::nullopt;
  int depth = 1;
  Tokens item;
  for (++i; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "(") ++depth;
    // The depth drops at each closing parenthesis, but only the outermost one ends the loop; an
    // inner one goes on to be stored in the item.
    if (t == ")" && --depth == 0) break;
    if (t == "," && depth == 1) {
      if (item.empty()) return std::nullopt;
      shape.items.push_back(std::move(item));
      // A moved-from vector has no promised content, so it is emptied before the next item is
      // collected.
      item.clear();
      continue;
    }
    item.push_back(t);
  }
  // A depth above 0 means the tokens ran out before the closing parenthesis. An empty item here
  // comes from "()" or from a comma right before the end.
  if (depth != 0 || item.empty()) return std::nullopt;
  shape.items.push_back(std::move(item));
  shape.tail.assign(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1, tokens.end());
  return shape;
}

// Whether an item of a table is a column definition (else a table constraint).
bool is_column_item(const Tokens& item) {
  static constexpr std::string_view kConstraintWords[] = {"constraint", "primary", "unique", "check", "foreign"};
  for (auto w : kConstraintWords)
    if (item.front() == w) return false;
  return true;
}

std::string shown(const Tokens& item) { return std::string(text::utf8_prefix(text::join(item, " "), 200)); }

// One row of sqlite_master.
struct SchemaObject {
  std::string type, name, table;
  std::optional<std::string> sql;
};

Result<std::vector<SchemaObject>> schema_objects(Db& db) {
  return db.query("SELECT type, name, tbl_name, sql FROM sqlite_master", [](const Row& r) -> Result<SchemaObject> {
    SchemaObject o;
    if (auto st = read_columns(r, o.type, o.name, o.table, o.sql); !st) return fail(st.error());
    return o;
  });
}

struct Reference {
  std::map<std::string, SchemaObject> objects;  // by name
  std::string encoding;
  std::int64_t user_version = 0;
};

Result<Reference> build_reference() {
  auto scratch = Db::open(":memory:");
  if (!scratch) return fail(scratch.error());
  if (auto st = create_schema(*scratch); !st) return fail(st.error());
  // The planner's statistics tables, which the housekeeping's PRAGMA
  // optimize makes in the live database, as this library makes them.
  if (auto st = scratch->exec_batch("ANALYZE"); !st) return fail(st.error());
  Reference ref;
  auto objects = schema_objects(*scratch);
  if (!objects) return fail(objects.error());
  // The key is copied before the object is moved, because a pair builds its first member before
  // its second; the name is still intact at that point.
  for (auto& o : *objects) ref.objects.emplace(o.name, std::move(o));
  auto encoding = scratch->query_value<std::string>("PRAGMA encoding");
  if (!encoding) return fail(encoding.error());
  ref.encoding = encoding->value_or("");
  auto version = scratch->query_value<std::int64_t>("PRAGMA user_version");
  if (!version) return fail(version.error());
  ref.user_version = version->value_or(0);
  return ref;
}

// Built once: it depends on nothing but the schema code.
const Result<Reference>& reference() {
  // A function-local static is initialised once even when several threads arrive together. The
  // later calls only read it.
  static const Result<Reference> ref = build_reference();
  return ref;
}

std::unexpected<Error> refuse(std::string why) { return fail(ErrorKind::BadInput, std::move(why)); }

// Missing SQL becomes an empty text, which has no shape, so such a candidate table is refused. The
// head and tail must be equal token for token, which makes an added or dropped STRICT or WITHOUT
// ROWID a difference.
Status match_table(const SchemaObject& own, const SchemaObject& cand) {
  auto own_tokens = sql_tokens(own.sql.value_or(""));
  auto own_shape = own_tokens ? table_shape(*own_tokens) : std::nullopt;
  // This does not go through refuse, because the trouble lies with the agent's own schema and not
  // with the candidate.
  if (!own_shape) return fail("the agent's own table " + own.name + " cannot be read");
  auto cand_tokens = sql_tokens(cand.sql.value_or(""));
  auto shape = cand_tokens ? table_shape(*cand_tokens) : std::nullopt;
  if (!shape || shape->head != own_shape->head || shape->tail != own_shape->tail)
    return refuse("table " + cand.name + " is not declared as the agent declares it");
  std::vector<bool> matched(own_shape->items.size(), false);
  // Pairs the definitions in whatever order they stand, so a column that was appended later still
  // matches. Each of the agent's definitions can be used once: with "a integer" and "b text" on
  // the agent's side, a candidate with "a integer" twice fails on the second.
  for (const Tokens& item : shape->items) {
    bool found = false;
    for (std::size_t k = 0; k < own_shape->items.size() && !found; ++k) {
      if (matched[k] || own_shape->items[k] != item) continue;
      matched[k] = found = true;
    }
    if (!found) return refuse("table " + cand.name + ": \"" + shown(item) + "\" is not one of the agent's definitions");
  }
  for (std::size_t k = 0; k < own_shape->items.size(); ++k) {
    const Tokens& item = own_shape->items[k];
    // What is left unmatched may only be a column that is_added_column knows for this table. A
    // missing constraint is refused whatever it says.
    if (matched[k] || (is_column_item(item) && is_added_column(own.name, item.front()))) continue;
    return refuse("table " + cand.name + " lacks \"" + shown(item) + "\"");
  }
  return {};
}

Status match_sql(const SchemaObject& own, const SchemaObject& cand) {
  // Automatic indexes have no SQL: one without is matched by one without.
  bool same = !own.sql && !cand.sql;
  if (own.sql && cand.sql) {
    const auto a = sql_tokens(*own.sql), b = sql_tokens(*cand.sql);
    // Two texts that cannot be split into tokens do not count as equal, even if they are the same.
    same = a && b && *a == *b;
  }
  if (!same) return refuse(cand.type + " " + cand.name + " is not declared as the agent declares it");
  return {};
}

// Shifts in one byte at a time, the highest first: 0x10 0x00 gives 16 * 256 + 0 = 4096. The caller
// must make sure that at + n lies within bytes and that n is at most 8.
std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

std::optional<std::uint64_t> declared_file_size(std::string_view header) {
  static constexpr std::string_view kMagic{"SQLite format 3\0", 16};
  if (header.size() < kFileHeaderSize || header.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  std::uint64_t page = big_endian(header, 16, 2);
  if (page == 1) page = 65536;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
  // 992 and is turned down.
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return std::nullopt;
  const std::uint64_t pages = big_endian(header, 28, 4);
  if (pages == 0 || big_endian(header, 24, 4) != big_endian(header, 92, 4)) return std::nullopt;
  // The product stays below 2^48, as the page size is at most 2^16 and the count has 32 bits, so
  // it cannot overflow. 4096 times 10 pages gives 40960.
  return page * pages;
}

Status match_own_schema(Db& candidate) {
  const Result<Reference>& ref = reference();
  if (!ref) return fail(ref.error().context("build the agent's schema"));

  auto objects = schema_objects(candidate);
  if (!objects) return refuse("its schema cannot be read: " + objects.error().message);
  // Walks the candidate's objects only, so one that the candidate lacks goes unreported. The type
  // and the owning table are compared before the SQL, since the type picks the way of comparing.
  for (const SchemaObject& o : *objects) {
    auto it = ref->objects.find(o.name);
    if (it == ref->objects.end()) return refuse(o.type + " " + o.name + " is not one the agent makes");
    const SchemaObject& own = it->second;
    if (o.type != own.type) return refuse(o.name + " is a " + o.type + " where the agent makes a " + own.type);
    if (o.table != own.table) return refuse(o.type + " " + o.name + " belongs to " + o.table + ", not to " + own.table);
    if (auto st = o.type == "table" ? match_table(own, o) : match_sql(own, o); !st) return st;
  }

  auto encoding = candidate.query_value<std::string>("PRAGMA encoding");
  if (!encoding) return refuse("its text encoding cannot be read: " + encoding.error().message);
  if (encoding->value_or("") != ref->encoding) return refuse("its text encoding is " + encoding->value_or("unknown"));
  auto version = candidate.query_value<std::int64_t>("PRAGMA user_version");
  if (!version) return refuse("its user_version cannot be read: " + version.error().message);
  // An equal or lower version passes. With the agent at 5, a candidate at 3 is accepted and one at
  // 6 is refused.
  if (version->value_or(0) > ref->user_version)
    return refuse("its user_version " + std::to_string(version->value_or(0)) + " is newer than the agent's " +
                  std::to_string(ref->user_version));
  return {};
}

}  // namespace vantorel::db
