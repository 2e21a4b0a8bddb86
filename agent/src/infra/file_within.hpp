#pragma once
// Files the agent owns inside its own folders (clips, reels): the test that
// a stored path lies inside one of them, and the removal that never reaches
// outside. A path read from a row is outside input: it may name anything,
// through "..", a link or a folder swapped for one.
#include <string>
#include <vector>

namespace vantorel {

// Whether `path` names a file inside `dir` (after resolving "..", symbolic links and the like).
bool path_inside(const std::string& dir, const std::string& path);

// Removes `path` when it is a regular file (not a link) inside one of
// `roots`; true when it was removed. The folder that holds it is opened and
// checked first and the name removed relative to it, so a link swapped in
// on the way cannot lead the removal out. Blocking.
bool remove_file_inside(const std::vector<std::string>& roots, const std::string& path);

}  // namespace vantorel
