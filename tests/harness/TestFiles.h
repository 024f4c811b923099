#ifndef TESTS_HARNESS_TEST_FILES_H
#define TESTS_HARNESS_TEST_FILES_H

#include <string>

namespace TestHarness {

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds when the
// object goes, also when the test failed: never following a symbolic link out
// of it nor crossing into a file system mounted inside it, and opening up
// directories the test made unwritable.
class TempDirectory
{
public:
    explicit TempDirectory(const std::string& Prefix = "robot_checkup_test");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // Throws std::runtime_error when it cannot be made: a test must not go on
    // writing to paths under an empty root.
    const std::string& Path() const { return Root; }
    std::string File(const std::string& RelativePath) const { return Root + "/" + RelativePath; }
    bool WriteFile(const std::string& RelativePath, const std::string& Content) const;
    bool MakeDirectory(const std::string& RelativePath) const;

private:
    std::string Root;
};

// The whole file; false (and Bytes empty) when it cannot be read.
bool ReadFile(const std::string& Path, std::string* Bytes);
// The whole file, or empty.
std::string ReadFile(const std::string& Path);
// Replaces Path with Bytes; false when any of it could not be written.
bool WriteFile(const std::string& Path, const std::string& Bytes);
// Removes Path and, for a directory, all it holds, as TempDirectory does.
bool RemoveTree(const std::string& Path);

} // namespace TestHarness

#endif
