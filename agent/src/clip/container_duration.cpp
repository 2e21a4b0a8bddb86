/*
 * Finds the playing time of a media file in seconds from its header structures, without decoding
 * any media. container_duration opens one Reader and tries the Matroska layout first, then the ISO
 * one. Both parsers step from element to element by absolute offset, skipping payloads they do not
 * need. A failed read, an impossible size or an absent duration ends that attempt with no value.
 */
#include "clip/container_duration.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace vantorel {

namespace {

// Reads at absolute offsets of one file; every read is bounds-checked.
class Reader {
public:
  // A file that cannot be opened keeps size 0, which container_duration turns into no result.
  explicit Reader(const std::string& path) : in_(path, std::ios::binary) {
    if (!in_) return;
    in_.seekg(0, std::ios::end);
    const auto end = in_.tellg();
    if (end > 0) size_ = static_cast<std::uint64_t>(end);
  }
  std::uint64_t size() const { return size_; }
  bool read(std::uint64_t at, void* out, std::size_t n) {
    // Compared by subtraction because `at + n` could overflow: with 100 bytes, a read of 8 at 96
    // fails as 8 > 4.
    if (at > size_ || n > size_ - at) return false;
    // A short read leaves the stream in a failed state, which would make the later seeks and reads
    // fail too.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(at));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in_.gcount()) == n;
  }
  std::optional<std::uint64_t> big_endian(std::uint64_t at, std::size_t n) {
    std::array<unsigned char, 8> b{};
    if (n > 8 || !read(at, b.data(), n)) return std::nullopt;
    std::uint64_t v = 0;
    // The first byte ends up highest: 00 00 01 F4 gives 500.
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
  }

private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// Enough steps for any header; a damaged file cannot loop for long.
constexpr int kMaxElements = 4096;

// ---- Matroska (EBML) ----

constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;

struct Element {
  std::uint32_t id = 0;
  std::uint64_t data = 0;             // offset of the payload
  std::optional<std::uint64_t> size;  // none: unknown size
};

// A variable-length number: the ID keeps its marker bit, a size loses it.
std::optional<std::pair<std::uint64_t, int>> vint(Reader& r, std::uint64_t at, int max_len, bool keep_marker) {
  // The leading zero bits of the first byte give the length: 0x42 has one, so the number takes 2
  // bytes. A zero byte would mean more than 8 and is refused.
  unsigned char first = 0;
  if (!r.read(at, &first, 1) || first == 0) return std::nullopt;
  const int len = std::countl_zero(first) + 1;
  if (len > max_len) return std::nullopt;
  auto all = r.big_endian(at, static_cast<std::size_t>(len));
  if (!all) return std::nullopt;
  std::uint64_t v = *all;
  // The marker is bit 7 * len: for the bytes 40 05 that is bit 14, and clearing it leaves 5.
  if (!keep_marker) v &= ~(std::uint64_t{1} << (7 * len));
  return std::pair{v, len};
}

std::optional<Element> element_at(Reader& r, std::uint64_t at) {
  auto id = vint(r, at, 4, true);
  if (!id) return std::nullopt;
  auto size = vint(r, at + static_cast<std::uint64_t>(id->second), 8, false);
  if (!size) return std::nullopt;
  Element e;
  e.id = static_cast<std::uint32_t>(id->first);
  e.data = at + static_cast<std::uint64_t>(id->second + size->second);
  // A size with all its value bits set means unknown; in one byte that is 0xFF, or 127 without the
  // marker.
  const std::uint64_t unknown = (std::uint64_t{1} << (7 * size->second)) - 1;
  if (size->first != unknown) {
    // A known size must fit in the rest of the file, so callers can add it to `data` without
    // overflow. A file cut off inside an element therefore gets no element here.
    if (size->first > r.size() - std::min(r.size(), e.data)) return std::nullopt;
    e.size = size->first;
  }
  return e;
}

// Needs an Info of known size, which matroska_duration checks before the call. The scale and the
// tick count may come in either order, so they are multiplied only after the loop.
std::optional<double> matroska_info_duration(Reader& r, const Element& info) {
  std::uint64_t scale = 1000000;  // ns per tick, the default
  std::optional<double> ticks;
  const std::uint64_t end = info.data + *info.size;
  std::uint64_t at = info.data;
  for (int n = 0; at < end && n < kMaxElements; ++n) {
    auto e = element_at(r, at);
    // A child has to end inside the Info; stepping over it would otherwise continue in unrelated
    // data.
    if (!e || !e->size || e->data + *e->size > end) return std::nullopt;
    if (e->id == kTimecodeScale && *e->size >= 1 && *e->size <= 8) {
      auto v = r.big_endian(e->data, static_cast<std::size_t>(*e->size));
      if (!v || *v == 0) return std::nullopt;
      scale = *v;
    } else if (e->id == kDuration && (*e->size == 4 || *e->size == 8)) {
      auto bits = r.big_endian(e->data, static_cast<std::size_t>(*e->size));
      if (!bits) return std::nullopt;
      // The payload is a floating-point bit pattern, so it is reinterpreted at its own width, not
      // converted as an integer.
      if (*e->size == 4)
        ticks = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*bits)));
      else
        ticks = std::bit_cast<double>(*bits);
    }
    at = e->data + *e->size;
  }
  if (!ticks || !std::isfinite(*ticks) || *ticks <= 0) return std::nullopt;
  // Ticks times nanoseconds per tick: 90500 ticks at the default scale are 90.5 s.
  return *ticks * static_cast<double>(scale) / 1e9;
}

std::optional<double> matroska_duration(Reader& r) {
  auto header = element_at(r, 0);
  if (!header || header->id != kEbmlHeader || !header->size) return std::nullopt;
  auto segment = element_at(r, header->data + *header->size);
  if (!segment || segment->id != kSegment) return std::nullopt;
  // A segment of unknown size is taken to run to the end of the file.
  const std::uint64_t end = segment->size ? segment->data + *segment->size : r.size();
  std::uint64_t at = segment->data;
  for (int n = 0; at < end && n < kMaxElements; ++n) {
    auto e = element_at(r, at);
    // The Info comes before the first cluster; an element of unknown size
    // (a live cluster) cannot be stepped over.
    if (!e || !e->size || e->id == kCluster) return std::nullopt;
    if (e->id == kInfo) return matroska_info_duration(r, *e);
    at = e->data + *e->size;
  }
  return std::nullopt;
}

// ---- ISO base media (MP4, MOV) ----

struct Box {
  // `data` and `end` are absolute file offsets, with `end` one past the last byte, so they can be
  // passed straight to find_box to search inside the box.
  std::uint32_t type = 0;
  std::uint64_t data = 0;
  std::uint64_t end = 0;
};

// Packs four characters in the byte order big_endian produces, so "moov" becomes 0x6D6F6F76 and
// compares directly with a type read from the file. The uint8_t casts prevent sign extension.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// Requires `at` to be no greater than `limit`, since `limit - at` is unsigned; find_box ensures
// this.
std::optional<Box> box_at(Reader& r, std::uint64_t at, std::uint64_t limit) {
  auto size = r.big_endian(at, 4);
  auto type = r.big_endian(at + 4, 4);
  if (!size || !type) return std::nullopt;
  Box b;
  b.type = static_cast<std::uint32_t>(*type);
  std::uint64_t total = *size;
  std::uint64_t header = 8;
  // Size 1 announces a 64-bit size after the type, which makes the header 16 bytes; size 0
  // stretches the box to the limit.
  if (total == 1) {
    auto large = r.big_endian(at + 8, 8);
    if (!large) return std::nullopt;
    total = *large;
    header = 16;
  } else if (total == 0) {
    total = limit - at;
  }
  // Rejecting a total below the header length also guarantees that find_box moves forward on every
  // step.
  if (total < header || total > limit - at) return std::nullopt;
  b.data = at + header;
  b.end = at + total;
  return b;
}

// Looks only at boxes side by side in the range and does not descend; the caller searches a nested
// level by passing the parent's payload range.
std::optional<Box> find_box(Reader& r, std::uint64_t from, std::uint64_t to, std::uint32_t type) {
  std::uint64_t at = from;
  for (int n = 0; at < to && n < kMaxElements; ++n) {
    auto b = box_at(r, at, to);
    if (!b) return std::nullopt;
    if (b->type == type) return b;
    at = b->end;
  }
  return std::nullopt;
}

// Checks the type of the first box, which sits after its 4-byte size.
bool looks_like_iso_media(Reader& r) {
  auto type = r.big_endian(4, 4);
  if (!type) return false;
  for (std::uint32_t t : {fourcc("ftyp"), fourcc("moov"), fourcc("mdat"), fourcc("free"), fourcc("wide")})
    if (*type == t) return true;
  return false;
}

std::optional<double> iso_media_duration(Reader& r) {
  if (!looks_like_iso_media(r)) return std::nullopt;
  auto moov = find_box(r, 0, r.size(), fourcc("moov"));
  if (!moov) return std::nullopt;
  auto mvhd = find_box(r, moov->data, moov->end, fourcc("mvhd"));
  if (!mvhd) return std::nullopt;
  auto version = r.big_endian(mvhd->data, 1);
  if (!version) return std::nullopt;
  std::optional<std::uint64_t> scale, ticks;
  // Version 1 has wider time fields, so the scale and duration sit further in and the duration is
  // 8 bytes instead of 4.
  if (*version == 1) {
    if (mvhd->end - mvhd->data < 32) return std::nullopt;
    scale = r.big_endian(mvhd->data + 20, 4);
    ticks = r.big_endian(mvhd->data + 24, 8);
    // All ones marks an unknown duration. A failed read leaves `ticks` empty, which compares
    // unequal here and is caught by the check below.
    if (ticks == ~std::uint64_t{0}) return std::nullopt;
  } else {
    if (mvhd->end - mvhd->data < 20) return std::nullopt;
    scale = r.big_endian(mvhd->data + 12, 4);
    ticks = r.big_endian(mvhd->data + 16, 4);
    if (ticks == 0xFFFFFFFFu) return std::nullopt;
  }
  if (!scale || !ticks || *scale == 0 || *ticks == 0) return std::nullopt;
  // For example, 5400 ticks at 600 per second are 9 s.
  return static_cast<double>(*ticks) / static_cast<double>(*scale);
}

}  // namespace

std::optional<double> container_duration(const std::string& path) {
  Reader r(path);
  if (r.size() < 8) return std::nullopt;
  // A file of another format normally fails at the first element ID, so trying Matroska first
  // costs only a few small reads.
  if (auto d = matroska_duration(r)) return d;
  return iso_media_duration(r);
}

}  // namespace vantorel
