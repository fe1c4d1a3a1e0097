/*
 * Each TempDir makes a unique folder from a mkdtemp pattern in the system's temporary folder and
 * deletes it, with everything in it, on destruction. write and read move whole files in binary
 * mode, by name relative to that folder.
 */
#pragma once
// A fresh folder per test, removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorn::host::platform::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, hence the writable string buffer.
    m_path = ::mkdtemp(pattern.data());
  }
  // Copying is deleted so that two objects never remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Owner access is added back first, so a test that narrowed the folder's mode does not block
    // remove_all. Errors are ignored.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(m_path / name, std::ios::binary) << text;
  }
  [[nodiscard]] std::string read(const std::string& name) const {
    std::ifstream file(m_path / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path m_path;
};

}  // namespace vorn::host::platform::testing
