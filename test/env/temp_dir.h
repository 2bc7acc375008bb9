// A folder of its own for one test, removed with everything in it when the guard goes; with
// helpers that lay out files, folders and symbolic links inside it.
//
//   testenv::TempDir dir;
//   dir.Write("apps/web/deploy.yaml", "kind: Deployment\n");   // parents are created
//   dir.Symlink("../../shared/cm.yaml", "apps/web/cm.yaml");
//   Render(dir.Path("apps/web"));
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vuvedu::testenv {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vuvedu-test-XXXXXX").string();
    if (char* made = ::mkdtemp(tmpl.data())) {
      // The real path, so that tests comparing resolved paths see the same text.
      root_ = std::filesystem::canonical(made).string();
    } else {
      ADD_FAILURE() << "mkdtemp failed";
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  // `rel` under the folder ("" is the folder itself).
  std::string Path(std::string_view rel = "") const {
    return rel.empty() ? root_ : root_ + "/" + std::string(rel);
  }
  // Writes `content` to `rel`, creating its parent folders.
  std::string Write(std::string_view rel, std::string_view content) const {
    std::string path = Path(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }
  // Creates the folder `rel` and its parents.
  std::string Mkdir(std::string_view rel) const {
    std::string path = Path(rel);
    std::filesystem::create_directories(path);
    return path;
  }
  // Creates the symbolic link `rel` pointing at `target` (written as given), creating its
  // parent folders.
  std::string Symlink(std::string_view target, std::string_view rel) const {
    std::string path = Path(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(std::string(target), path);
    return path;
  }

 private:
  std::string root_;
};

}  // namespace vuvedu::testenv
