#ifndef TESTS_RECORD_FILES_H
#define TESTS_RECORD_FILES_H

// Finding and reading the files a run left behind.
#include <string>
#include <vector>

std::string ReadFile(const std::string& Path);
// The paths that match a shell pattern, sorted.
std::vector<std::string> Matches(const std::string& Pattern);

#endif
