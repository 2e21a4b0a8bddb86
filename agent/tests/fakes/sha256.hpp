#pragma once
// SHA-256 for tests that compare what a fake received with a file, without
// keeping the bytes: incremental, copyable, lower-case hex digests.
#include <memory>
#include <string>
#include <string_view>

namespace vantorel::test {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);

  void update(std::string_view bytes);
  // The digest of everything given so far, in hex; more may follow.
  std::string hex() const;

private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256_hex(std::string_view bytes);
// The digest of a whole file (read a piece at a time); empty when it cannot be read.
std::string file_sha256(const std::string& path);

}  // namespace vantorel::test
