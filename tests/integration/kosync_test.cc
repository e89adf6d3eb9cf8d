// KOReader's progress sync against the real binary, written from the
// protocol: register, authorize, push a place in a downloaded EPUB by its
// partial MD5 (computed here with Python's hashlib) and see it as the book's
// place; read on the web and pull it back as the chapter's spine position
// (read from the EPUB's package document with Python's zipfile). Also:
// reading places survive kill -9 in the middle of writes, and EPUBs with and
// without a cover image pass epubcheck with the same front matter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testutil/fake_process.h"
#include "writer/files.h"
#include "writer/writer.h"

namespace quillery {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
using testutil::HttpRequest;
using testutil::RunCommand;

const std::string kBinary = std::string(QUILLERY_BINARY_DIR) + "/quillery";
const char kEpubcheck[] = "/usr/share/java/epubcheck.jar";
const std::vector<std::pair<std::string, std::string>> kAccept = {
    {"Accept", "application/vnd.koreader.v1+json"}};

// The partial MD5 and spine of an EPUB, by Python: prints the digest, then
// one line per spine item with its document's address.
const char kInspect[] = R"(import hashlib, sys, zipfile, xml.etree.ElementTree as ET
d = open(sys.argv[1], 'rb').read()
m = hashlib.md5()
for i in range(-1, 11):
    o = 0 if i < 0 else 1024 << (2 * i)
    if o >= len(d):
        break
    m.update(d[o:o + 1024])
print(m.hexdigest())
z = zipfile.ZipFile(sys.argv[1])
ns = {'o': 'http://www.idpf.org/2007/opf'}
opf = ET.fromstring(z.read('OEBPS/content.opf'))
items = {i.get('id'): i.get('href') for i in opf.find('o:manifest', ns)}
for r in opf.find('o:spine', ns):
    print(items[r.get('idref')])
)";

// `quillery serve` over a library on a free loopback port.
class Serve {
 public:
  explicit Serve(const std::string& root) : port_(quillery::testutil::FreeLoopbackPort()) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("SCRAPER_HTTP_ADDR", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
      setenv("SCRAPER_STATIC_ROOT", root.c_str(), 1);
      setenv("LOG_LEVEL", "warn", 1);
      execl(kBinary.c_str(), kBinary.c_str(), "serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (HttpRequest("GET", url() + "/health").status == 200) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Serve() { Stop(SIGTERM); }
  void Stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class KosyncIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir();
    lib_ = dir_ + "/lib";
    w_ = writer::New(lib_);
    std::ofstream(dir_ + "/inspect.py") << kInspect;
  }
  void TearDown() override { testutil::RemoveTree(dir_); }

  void addBook(const std::string& slug, const std::string& title, int chapters) {
    scraper::BookMeta m;
    m.Slug = slug;
    m.Title = title;
    m.Author = "An Author";
    m.Summary = "A summary.";
    ASSERT_TRUE(w_->WriteMetadata(m));
    for (int n = 1; n <= chapters; ++n) {
      scraper::Chapter c;
      c.Ref.Number = n;
      c.Ref.Title = std::to_string(n) + " Chapter " + std::to_string(n);
      c.Text = "Text of chapter " + std::to_string(n) + ".";
      ASSERT_TRUE(w_->WriteChapter(slug, c));
    }
  }

  // Downloads the book's EPUB through the old address's redirect into a file.
  std::string download(const Serve& s, const std::string& slug) {
    auto moved = HttpRequest("GET", s.url() + "/books/" + slug + "/epub");
    EXPECT_EQ(moved.status, 302);
    auto got = HttpRequest("GET", s.url() + moved.header("Location"));
    EXPECT_EQ(got.status, 200) << moved.header("Location");
    std::string file = dir_ + "/" + slug + ".epub";
    std::ofstream(file, std::ios::binary) << got.body;
    return file;
  }
  // Python's view of the file: its partial MD5 and its spine.
  std::vector<std::string> inspect(const std::string& file) {
    auto r = RunCommand({"/usr/bin/python3", dir_ + "/inspect.py", file});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(r.out);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  std::string dir_, lib_;
  std::shared_ptr<writer::Writer> w_;
};

TEST_F(KosyncIntegrationTest, ConformsToKOReadersSyncProtocol) {
  addBook("gate", "The Gate", 6);
  Serve s(lib_);
  ASSERT_TRUE(s.ready());
  const std::string sync = s.url() + "/kosync";
  // KOReader sends the MD5 of the password as the password.
  const std::string key = "5f4dcc3b5aa765d61d8327deb882cf99";
  auto headers = kAccept;
  headers.push_back({"Content-Type", "application/json"});

  auto made = HttpRequest("POST", sync + "/users/create",
                          R"({"username":"reader","password":")" + key + "\"}", headers);
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(made.body), Json::parse(R"({"username":"reader"})"));

  auto as = [&](const std::string& k) {
    auto h = headers;
    h.push_back({"x-auth-user", "reader"});
    h.push_back({"x-auth-key", k});
    return h;
  };
  auto ok = HttpRequest("GET", sync + "/users/auth", "", as(key));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Json::parse(ok.body), Json::parse(R"({"authorized":"OK"})"));
  auto wrong = HttpRequest("GET", sync + "/users/auth", "", as("0" + key.substr(1)));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Json::parse(wrong.body), Json::parse(R"({"code":2001,"message":"Unauthorized"})"));

  std::string file = download(s, "gate");
  auto seen = inspect(file);
  ASSERT_EQ(seen.size(), 1u + 2 + 6) << "digest, cover, title page, six chapters";
  const std::string document = seen[0];
  EXPECT_EQ(seen[1], "cover.xhtml");
  EXPECT_EQ(seen[2], "titlepage.xhtml");

  // KOReader turns a page in spine item 5.
  const int k = 5;
  auto pushed = HttpRequest("PUT", sync + "/syncs/progress",
                            Json{{"document", document},
                                 {"progress", "/body/DocFragment[5]/body/section/p[1]/text().3"},
                                 {"percentage", 0.55},
                                 {"device", "Kobo Libra"},
                                 {"device_id", "0F1E2D"}}
                                .dump(),
                            as(key));
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(pushed.header("Content-Type"), "application/json");
  auto stamp = Json::parse(pushed.body);
  EXPECT_EQ(stamp["document"], document);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_NEAR(stamp["timestamp"].get<int64_t>(), now, 5);

  // The chapter at spine position k, as Python reads the file.
  std::string href = seen[k];
  int want = std::stoi(href.substr(href.find("chapter-") + 8));
  auto place = Json::parse(HttpRequest("GET", s.url() + "/api/progress/gate").body);
  EXPECT_EQ(place["chapter"], want);
  EXPECT_EQ(place["device"], "Kobo Libra");
  // The book page's resume bar names that chapter.
  auto book = HttpRequest("GET", s.url() + "/books/gate");
  EXPECT_THAT(book.body, HasSubstr("data-server-chapter=\"" + std::to_string(want) + "\""));
  EXPECT_THAT(book.body, HasSubstr("href=\"/books/gate/chapters/" + std::to_string(want) + "\""));

  // KOReader's own place comes back as sent.
  auto back = HttpRequest("GET", sync + "/syncs/progress/" + document, "", as(key));
  ASSERT_EQ(back.status, 200);
  auto b = Json::parse(back.body);
  EXPECT_EQ(b["progress"], "/body/DocFragment[5]/body/section/p[1]/text().3");
  EXPECT_EQ(b["percentage"], 0.55);
  EXPECT_EQ(b["device_id"], "0F1E2D");

  // Reading on the web moves KOReader's place to that chapter's spine item.
  auto web = HttpRequest("PUT", s.url() + "/api/progress/gate",
                         Json{{"chapter", 6}, {"position", 0.5}, {"device", "desktop"}}.dump(),
                         {{"Content-Type", "application/json"}});
  ASSERT_EQ(web.status, 200) << web.body;
  auto pulled = Json::parse(HttpRequest("GET", sync + "/syncs/progress/" + document, "", as(key)).body);
  std::string xp = pulled["progress"];
  ASSERT_THAT(xp, HasSubstr("/body/DocFragment["));
  size_t at = xp.find('[') + 1;
  int spine_k = std::stoi(xp.substr(at));
  ASSERT_LT(static_cast<size_t>(spine_k), seen.size());
  EXPECT_EQ(seen[spine_k], "text/chapter-6.xhtml");
  EXPECT_EQ(pulled["device"], "desktop");
  EXPECT_EQ(pulled["document"], document);
  EXPECT_NEAR(pulled["percentage"].get<double>(), (5 + 0.5) / 6, 1e-9);
  for (const char* field : {"document", "percentage", "progress", "device", "device_id", "timestamp"}) {
    EXPECT_TRUE(pulled.contains(field)) << field;
  }
  // A document nobody pushed is an empty object.
  auto none = HttpRequest("GET", sync + "/syncs/progress/00000000000000000000000000000000", "", as(key));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{}\n");
}

// Every change acknowledged before a kill -9 is there after the restart, and
// the file is never left half-written.
TEST_F(KosyncIntegrationTest, PlacesSurviveKillDuringWrites) {
  addBook("gate", "The Gate", 50);
  for (int round = 0; round < 3; ++round) {
    Serve s(lib_);
    ASSERT_TRUE(s.ready());
    std::atomic<int64_t> acked{0};
    std::atomic<bool> stop{false};
    int64_t base = 1'000'000 + round * 100'000;
    std::thread writer([&] {
      for (int64_t i = 1; !stop && i < 100'000; ++i) {
        auto r = HttpRequest("PUT", s.url() + "/api/progress/gate",
                             Json{{"chapter", 1 + i % 50},
                                  {"position", 0.5},
                                  {"updated", base + i},
                                  {"device", "d"}}
                                 .dump(),
                             {{"Content-Type", "application/json"}});
        if (r.status != 200) break;
        acked = base + i;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 150 * round));
    s.Stop(SIGKILL);
    stop = true;
    writer.join();
    ASSERT_GT(acked.load(), base) << "no change was acknowledged";

    auto text = writer::ReadFile(lib_ + "/progress.json");
    ASSERT_TRUE(text);
    auto j = Json::parse(*text);  // whole, never a torn write
    int64_t stored = j["books"]["gate"]["updated"];
    // At most the change in flight is beyond the last acknowledged one.
    EXPECT_GE(stored, acked.load());
    EXPECT_LE(stored, acked.load() + 1);
  }
  Serve again(lib_);
  ASSERT_TRUE(again.ready());
  auto got = Json::parse(HttpRequest("GET", again.url() + "/api/progress/gate").body);
  EXPECT_GT(got["updated"].get<int64_t>(), 1'200'000);
}

TEST_F(KosyncIntegrationTest, EPUBsWithAndWithoutACoverPassEpubcheckWithTheSameFrontMatter) {
  addBook("plain", "Plain Book", 3);
  addBook("covered", "Covered Book", 3);
  // A kept cover beside the book: a 1x1 GIF.
  const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                               0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                               0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                               0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  std::ofstream(lib_ + "/covered/cover.gif", std::ios::binary)
      .write(reinterpret_cast<const char*>(gif), sizeof gif);
  Serve s(lib_);
  ASSERT_TRUE(s.ready());
  std::vector<std::vector<std::string>> spines;
  for (const char* slug : {"plain", "covered"}) {
    std::string file = download(s, slug);
    auto check = RunCommand({"/usr/bin/java", "-jar", kEpubcheck, file});
    EXPECT_EQ(check.status, 0) << slug << check.out << check.err;
    EXPECT_THAT(check.out + check.err, HasSubstr("No errors or warnings detected.")) << slug;
    // Only the covered book has the image (zip entry names are stored as they are).
    auto bytes = writer::ReadFile(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->find("OEBPS/images/cover.gif") != std::string::npos,
              std::string(slug) == "covered")
        << slug;
    auto seen = inspect(file);
    spines.emplace_back(seen.begin() + 1, seen.end());
  }
  EXPECT_EQ(spines[0], spines[1]);
  EXPECT_EQ(spines[0],
            (std::vector<std::string>{"cover.xhtml", "titlepage.xhtml", "text/chapter-1.xhtml",
                                      "text/chapter-2.xhtml", "text/chapter-3.xhtml"}));
}

}  // namespace
}  // namespace quillery
