// The names the archive unpacker lets through: only those that stay inside
// the folder it unpacks into.
#include <gtest/gtest.h>

#include "infra/archive.hpp"

namespace vantorel::test {
namespace {

TEST(ArchivePaths, OnlyRelativeNamesThatStayInsidePass) {
  struct Case {
    const char* name;
    bool inside;
  };
  for (const Case& c : {Case{"a/b.txt", true}, Case{"./a", true}, Case{"a/..b/c", true}, Case{"a..", true},
                        Case{"", false}, Case{"/etc/passwd", false}, Case{"..", false}, Case{"../a", false},
                        Case{"a/../../b", false}, Case{"a/..", false}}) {
    EXPECT_EQ(archive_path_stays_inside(c.name), c.inside) << c.name;
  }
}

}  // namespace
}  // namespace vantorel::test
