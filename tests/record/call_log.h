#ifndef TESTS_CALL_LOG_H
#define TESTS_CALL_LOG_H

// The file-system calls that make a file last: mkdir, fsync and rename,
// interposed for the whole test program and written down, in order, while a
// log is open. An fsync is told by the path of its descriptor.
#include <string>
#include <vector>

namespace calls {

void Open();
std::vector<std::string> Close();

} // namespace calls

#endif
