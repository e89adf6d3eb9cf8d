// The fixture of the Writer's tests (WriterTest): a fresh library under a
// temporary directory, removed after the test, with a Writer of it and ways
// to put, read and list its files by hand. Shared by the test files of the
// writer module's parts, so that their tests form one suite. Test-only; a
// fixture belongs to its test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scraper/novel.h"
#include "testutil/fake_process.h"
#include "writer/test_helpers.h"
#include "writer/writer.h"

namespace quillery::writer::testing {

namespace fs = std::filesystem;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = testutil::MakeTempDir();
    root_ = tmp_ + "/lib";
    w_ = New(root_);
  }
  void TearDown() override { testutil::RemoveTree(tmp_); }

  // Writes a file (and its directories) under the root by hand.
  void put(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string get(const std::string& rel) {
    std::ifstream in(fs::path(root_) / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every entry under dir, relative, sorted; directories end in "/".
  static std::vector<std::string> listTree(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::string rel = fs::relative(e.path(), dir).string();
      out.push_back(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static scraper::Chapter makeChapter(int64_t n, std::string title, std::string text,
                                      int64_t vol = 0) {
    return scraper::Chapter{
        scraper::ChapterRef{n, std::move(title), "https://site.test/c/" + std::to_string(n), vol},
        std::move(text)};
  }

  std::string tmp_, root_;
  std::shared_ptr<Writer> w_;
};

}  // namespace quillery::writer::testing
