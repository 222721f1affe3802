/*
 * Makes a uniquely named folder for a test and removes it when the object goes, even if the test
 * took permissions away. The two file helpers read and write whole files as raw bytes.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace melvo::test {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "melvo-test-XXXXXX";
  std::string templ = base.string();
  // mkdtemp replaces the six X in place, hence the writable string, and creates the folder for
  // this user only.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // Errors are collected here and ignored, because a destructor must not throw.
  std::error_code ec;
  // Undo modes a test set so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are passed over, since changing modes through them would reach folders outside. Rights
    // are added before the iterator advances, which is when it enters the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace melvo::test
