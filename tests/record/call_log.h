#ifndef TESTS_CALL_LOG_H
#define TESTS_CALL_LOG_H

// The file-system calls that make a file last: mkdir, fsync and rename,
// interposed for the whole test program and written down, in order, while a
// log is open. An fsync is told by the path of its descriptor.
#include <functional>
#include <string>
#include <vector>

namespace calls {

void Open();
std::vector<std::string> Close();
// Runs Action at the next rename, before it is made (a signal that lands
// while a file is being put in place).
void AtNextRename(std::function<void()> Action);

} // namespace calls

#endif
