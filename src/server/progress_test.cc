// Reading places through /api/progress and KOReader's sync under /kosync:
// racing devices, bad input, damaged files, the digests of served EPUBs and
// the mapping between spine positions and chapters.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "server/kosync.h"
#include "server/progress_store.h"
#include "http/test_client.h"
#include "server/test_server.h"
#include "testutil/fake_process.h"
#include "writer/files.h"
#include "writer/writer.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Conn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using http::testing::Reply;
using testing::ServerHarness;

// Runs a real server on a library root of its own, with a writer on the same root to put books
// there. The tests below call addBook before start(), and some open a second ProgressStore on
// h_.root() to see what reached the disk rather than what the server holds in memory.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { w_ = writer::New(h_.root()); }
  void start(Options opts = {}) { h_.Start(std::move(opts)); }

  // Each call opens its own connection, which lets the racing test use it from many threads. The
  // headers argument is joined on as raw text, so each line in it must end with \r\n. A failed
  // exchange is reported and gives an empty Reply; ASSERT_TRUE cannot be used here because it
  // needs a function returning void.
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& headers = "") {
    Conn c(h_.port());
    std::string hs = headers;
    if (!body.empty()) hs += "Content-Type: application/json\r\n";
    EXPECT_TRUE(c.SendRequest(method, target, body, hs));
    auto r = c.Read(20s);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : Reply{};
  }
  // A body that does not parse is reported with its text and read as null, so the checks that
  // follow fail instead of working on a missing value.
  Json json(const Reply& r) {
    auto j = ParseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : Json();
  }

  // An empty chapter list gives a known book with metadata alone, which is how the tests get a
  // book that has no valid place. A failing ASSERT leaves just this function, not the test that
  // called it.
  void addBook(const std::string& slug, std::vector<int64_t> chapters) {
    scraper::BookMeta m;
    m.Slug = slug;
    m.Title = "Title of " + slug;
    m.Author = "An Author";
    ASSERT_TRUE(w_->WriteMetadata(m));
    for (int64_t n : chapters) {
      scraper::Chapter c;
      c.Ref.Number = n;
      c.Ref.Title = Format("%d Chapter %d", n, n);
      c.Text = Format("Text of chapter %d.", n);
      ASSERT_TRUE(w_->WriteChapter(slug, c));
    }
  }
  // Builds the body of a change with all four fields present; tests of missing or mistyped fields
  // write their JSON by hand instead.
  static std::string place(int64_t chapter, double position, int64_t updated,
                           const std::string& device) {
    return EncodeJSON(Json{
        {"chapter", chapter}, {"position", position}, {"updated", updated}, {"device", device}});
  }

  ServerHarness h_;
  std::shared_ptr<writer::Writer> w_;
};

// Plays two devices with hand-picked times 2000, 1000 and 3000, so the outcome depends on the
// order of the changes and not on the clock of the machine running the test.
TEST_F(ProgressTest, OlderChangeIsRefusedWithTheStoredPlaceAndNeitherIsLost) {
  addBook("b", {1, 2, 3, 4});
  start();
  Reply a = request("PUT", "/api/progress/b", place(3, 0.5, 2000, "phone"));
  EXPECT_EQ(a.status, 200) << a.body;
  // The desktop's change was made before the phone's: it steps nothing back.
  Reply b = request("PUT", "/api/progress/b", place(1, 0.9, 1000, "desktop"));
  EXPECT_EQ(b.status, 409);
  // The refusal carries the same place as the phone's own answer, so the desktop learns where to
  // go without asking again.
  EXPECT_EQ(json(b), json(a));
  EXPECT_EQ(json(b)["device"], "phone");
  EXPECT_EQ(json(request("GET", "/api/progress/b"))["chapter"], 3);
  // Its next, later change wins.
  EXPECT_EQ(request("PUT", "/api/progress/b", place(4, 0, 3000, "desktop")).status, 200);
  Json all = json(request("GET", "/api/progress"));
  EXPECT_EQ(all["b"]["chapter"], 4);
  EXPECT_EQ(all["b"]["device"], "desktop");
  EXPECT_EQ(all["b"]["updated"], 3000);
  // Forgotten, the place is gone for good, also for a new server.
  EXPECT_EQ(request("DELETE", "/api/progress/b").status, 200);
  EXPECT_EQ(request("GET", "/api/progress/b").body, "{}\n");
  // Deleting a place that is already gone still answers 200, so a repeated request does no harm.
  EXPECT_EQ(request("DELETE", "/api/progress/b").status, 200);
  ASSERT_TRUE(h_.Stop());
  // A fresh store on the same root sees what is in the file, so this fails if the deletion was
  // made in memory alone.
  EXPECT_FALSE(ProgressStore(h_.root(), Logger::Discard()).Get("b"));
}

// Whatever order the requests arrive in, the change with the highest time can never be refused and
// nothing can replace it afterwards, so the end state is known in advance even though the race is
// not.
TEST_F(ProgressTest, DevicesRacingLeaveTheNewestChangeOnDiskAndEveryLoserIsTold) {
  addBook("b", {1, 2, 3, 4, 5, 6, 7, 8});
  start();
  constexpr int kDevices = 8, kChanges = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      for (int i = 0; i < kChanges; ++i) {
        // With 8 devices, device 3 sends 10000 + 2 * 8 + 3 = 10019 as its change number 2. Since d
        // stays below kDevices no two changes share a time, which rules out ties, where either
        // change could win.
        int64_t updated = 10000 + i * kDevices + d;  // every change a time of its own
        Reply r = request("PUT", "/api/progress/b",
                          place(d + 1, i / 100.0, updated, Format("device-%d", d)));
        auto j = ParseJSON(r.body);
        // Saved as sent, or refused with a newer place.
        bool ok = j && ((r.status == 200 && (*j)["updated"] == updated) ||
                        (r.status == 409 && (*j)["updated"].get<int64_t>() > updated));
        // Counted in an atomic, as all the device threads write it; the count is checked once they
        // have been joined.
        if (!ok) ++wrong;
      }
    });
  }
  for (auto& t : devices) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The last change of the last device: 10000 + 24 * 8 + 7 = 10199.
  int64_t newest = 10000 + (kChanges - 1) * kDevices + (kDevices - 1);
  Json got = json(request("GET", "/api/progress/b"));
  EXPECT_EQ(got["updated"], newest);
  EXPECT_EQ(got["device"], Format("device-%d", kDevices - 1));
  // The file holds the same, and a new server reads it back.
  ASSERT_TRUE(h_.Stop());
  ProgressStore again(h_.root(), Logger::Discard());
  ASSERT_TRUE(again.Get("b"));
  EXPECT_EQ(again.Get("b")->Updated, newest);
  // Device d reports chapter d + 1, so the winner, device 7, left chapter 8, which equals
  // kDevices.
  EXPECT_EQ(again.Get("b")->Chapter, kDevices);
}

// The book holds chapters 1, 2 and 5, so 3 falls in a gap, 0 lies before the first and 6 after the
// last. A range check alone would let 3 through.
TEST_F(ProgressTest, BadInputIsRefusedWithAClearMessageAndChangesNothing) {
  addBook("b", {1, 2, 5});
  addBook("empty", {});
  start();
  // The one good place, at time 5000. Most bad changes below carry 6000, so they cannot be turned
  // down merely for being old, and one let through by mistake would replace this place and show in
  // the final comparison.
  ASSERT_EQ(request("PUT", "/api/progress/b", place(2, 0.25, 5000, "phone")).status, 200);
  // message is a part of the expected error text, not all of it. The 201-character device name is
  // one over the limit, and a%2Fb is a slug with an encoded slash in it.
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  } cases[] = {
      {"PUT", "/api/progress/b", "{\"chapter\": 1,", 400, "not JSON"},
      {"PUT", "/api/progress/b", "", 400, "not JSON"},
      {"PUT", "/api/progress/b", "[1]", 400, "JSON object"},
      {"PUT", "/api/progress/b", "{\"position\": 0.5}", 400, "\"chapter\" is missing"},
      {"PUT", "/api/progress/b", "{\"chapter\": \"2\"}", 400, "\"chapter\" must be a whole number"},
      {"PUT", "/api/progress/b", "{\"chapter\": 2.5}", 400, "\"chapter\" must be a whole number"},
      {"PUT", "/api/progress/b", place(3, 0, 6000, "x"), 400, "chapter 3 is not in"},
      {"PUT", "/api/progress/b", place(0, 0, 6000, "x"), 400, "chapter 0 is not in"},
      {"PUT", "/api/progress/b", place(6, 0, 6000, "x"), 400, "chapter 6 is not in"},
      {"PUT", "/api/progress/empty", place(1, 0, 6000, "x"), 400, "chapter 1 is not in"},
      {"PUT", "/api/progress/b", place(5, 1.5, 6000, "x"), 400, "from 0 to 1"},
      {"PUT", "/api/progress/b", place(5, -0.1, 6000, "x"), 400, "from 0 to 1"},
      {"PUT", "/api/progress/b", "{\"chapter\": 5, \"position\": \"half\"}", 400, "from 0 to 1"},
      {"PUT", "/api/progress/b", "{\"chapter\": 5, \"updated\": -1}", 400, "\"updated\" must"},
      {"PUT", "/api/progress/b", "{\"chapter\": 5, \"updated\": \"now\"}", 400, "\"updated\" must"},
      {"PUT", "/api/progress/b", "{\"chapter\": 5, \"device\": 7}", 400, "\"device\" must"},
      {"PUT", "/api/progress/b", place(5, 0, 6000, std::string(201, 'd')), 400, "at most 200"},
      {"PUT", "/api/progress/absent", place(1, 0, 6000, "x"), 404, "no book \"absent\""},
      {"POST", "/api/progress/absent", place(1, 0, 6000, "x"), 404, "no book \"absent\""},
      {"PUT", "/api/progress/a%2Fb", place(1, 0, 6000, "x"), 404, "no book"},
      {"GET", "/api/progress/absent", "", 404, "no book \"absent\""},
  };
  // Whatever the reason for a refusal, the answer has the same shape: a JSON object with the text
  // under "error".
  for (const auto& c : cases) {
    Reply r = request(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.body;
    EXPECT_THAT(json(r)["error"].get<std::string>(), HasSubstr(c.message)) << c.body;
  }
  // Comparing the whole map shows both that b still has its first place and that no refused change
  // created an entry for another book.
  Json all = json(request("GET", "/api/progress"));
  EXPECT_EQ(all, Json::parse(R"({"b": {"chapter": 2, "position": 0.25, "updated": 5000,
                                      "device": "phone"}})"));
  // A known book without a place answers an empty object.
  EXPECT_EQ(request("GET", "/api/progress/empty").body, "{}\n");
}

TEST_F(ProgressTest, BeaconPostCountsLikeAPutAndAClockAheadIsHeldToTheServersTime) {
  addBook("b", {1, 2});
  start();
  // Taken before the request, so the server's own time is at or after it and the checks below need
  // some slack.
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // 86,400,000 ms is one day: the device claims a time the server has not reached. POST is used
  // here in place of PUT and has to store the place in the same way.
  Reply r = request("POST", "/api/progress/b", place(2, 0.5, now + 86'400'000, "fast clock"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The minute of slack covers the delay between reading the clock above and the server handling
  // the request; a time kept as sent would be off by a day.
  EXPECT_LE(json(r)["updated"].get<int64_t>(), now + 60'000);
  // So a device with a right clock is not shut out for a day.
  EXPECT_EQ(request("PUT", "/api/progress/b", place(1, 0, now + 120'000, "right")).status, 200);
  // Without a time of its own a change is made now.
  Reply plain = request("PUT", "/api/progress/b", R"({"chapter": 2})");
  // The body names a chapter and nothing else. Being saved over the place stored just before shows
  // that the missing time was not read as 0, which would have been refused as older.
  ASSERT_EQ(plain.status, 200) << plain.body;
  // A missing position means the start of the chapter, while a mistyped one is an error, as the
  // bad input test shows.
  EXPECT_EQ(json(plain)["position"], 0);
}

TEST_F(ProgressTest, DamagedFilesReadAsEmptyWithAWarningAndAreKeptAside) {
  addBook("b", {1, 2});
  for (const char* name : {"progress.json", "kosync_documents.json", "kosync_users.json"}) {
    // The text stops in the middle of a key, as a cut-off write would leave it. The stream is a
    // temporary, so the file is flushed and closed at the end of the statement, before the server
    // starts and reads it.
    std::ofstream(h_.root() + "/" + name) << "{\"books\": {\"b\": {\"chap";
  }
  start();
  EXPECT_EQ(request("GET", "/api/progress").body, "{}\n");
  // One log line per file: the damage is reported when the file is read and not again on each
  // request. The size check also guards the [0] on the next line.
  EXPECT_EQ(h_.Lines("progress.json").size(), 1u);
  EXPECT_THAT(h_.Lines("progress.json")[0], HasSubstr("level=WARN"));
  EXPECT_EQ(h_.Lines("kosync_users.json").size(), 1u);
  EXPECT_EQ(h_.Lines("kosync_documents.json").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(h_.root() + "/progress.json.damaged"));
  // The book list does not take the files for books.
  EXPECT_THAT(request("GET", "/").body, HasSubstr("1 book"));
  // A change writes a good file again.
  ASSERT_EQ(request("PUT", "/api/progress/b", place(2, 0, 10, "x")).status, 200);
  // The server is still running here. Opening the store beside it works because the answer to the
  // PUT comes after the file has been written.
  ProgressStore again(h_.root(), Logger::Discard());
  ASSERT_TRUE(again.Get("b"));
  EXPECT_EQ(again.Get("b")->Chapter, 2);
  // A file of the wrong shape counts the same.
  std::ofstream(h_.root() + "/progress.json", std::ios::trunc) << "[1, 2]";
  // This file is valid JSON but an array, so it gets past the parser and is caught by the test for
  // an object in readFile.
  ProgressStore shaped(h_.root(), Logger::Discard());
  EXPECT_TRUE(shaped.All().empty());
}

// Works on the run arithmetic alone, without a server. The list has a duplicate, two gaps and a
// run of a single chapter, so each branch of ChapterRuns is taken.
TEST(EPUBDocumentTest, ChaptersMapToSpinePositionsAcrossGaps) {
  EPUBDocument d;
  d.Runs = ChapterRuns({1, 2, 3, 3, 7, 8, 10});
  EXPECT_THAT(d.Runs, ElementsAre(std::pair<int64_t, int64_t>{1, 3},
                                  std::pair<int64_t, int64_t>{7, 8},
                                  std::pair<int64_t, int64_t>{10, 10}));
  EXPECT_EQ(d.Count(), 6);
  // Index 3 is the first past the run {1, 3} and so lands on chapter 7. Index 6 equals Count() and
  // is the first one with no chapter.
  struct Case {
    int64_t index;
    std::optional<int64_t> chapter;
  } at[] = {{0, 1}, {2, 3}, {3, 7}, {4, 8}, {5, 10}, {6, std::nullopt}, {-1, std::nullopt}};
  for (auto c : at) EXPECT_EQ(d.ChapterAt(c.index), c.chapter) << c.index;
  // The first four are chapters the document holds; the others are not. 5 falls between 3 and 7
  // and gives index 2, that of chapter 3; 9 gives 4, that of chapter 8; 0 is held at the first
  // index and 99 at the last.
  struct Back {
    int64_t chapter, index;
  } of[] = {{1, 0}, {3, 2}, {7, 3}, {10, 5}, {5, 2}, {9, 4}, {0, 0}, {99, 5}};
  for (auto c : of) EXPECT_EQ(d.IndexOf(c.chapter), c.index) << c.chapter;
  EXPECT_EQ(EPUBDocument{}.IndexOf(1), -1);
}

// Covers the limits of the form: text may follow the closing bracket, but the bracket must be
// there and hold a number from 1 up. The long number does not fit in 64 bits and has to give
// nullopt rather than a wrapped value.
TEST(KosyncFormTest, DocFragmentIndexReadsOnlyItsOwnForm) {
  struct Case {
    std::string xp;
    std::optional<int64_t> k;
  } cases[] = {
      {"/body/DocFragment[20]/body/p[22]/text().0", 20},
      {"/body/DocFragment[1]", 1},
      {"/body/DocFragment[3].0", 3},
      {"/body/DocFragment[0]/body", std::nullopt},
      {"/body/DocFragment[]/body", std::nullopt},
      {"/body/DocFragment[x]/body", std::nullopt},
      {"/body/DocFragment[12", std::nullopt},
      {"/body/div[2]", std::nullopt},
      {"#_doc_fragment_3", std::nullopt},
      {"/body/DocFragment[99999999999999999999]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DocFragmentIndex(c.xp), c.k) << c.xp;
  // Reading back what ChapterStartXPointer writes ties the two functions together, so a change to
  // the form in just one of them fails here.
  EXPECT_EQ(DocFragmentIndex(ChapterStartXPointer(7)), 7);
}

// The partial MD5 against Python's hashlib over the same offsets, on files
// ending before, inside and right at the pieces.
TEST(KosyncFormTest, PartialMD5MatchesAnIndependentComputation) {
  std::string dir = testutil::MakeTempDir();
  // The pieces start at 0, 1024, 4096, 16384 and so on, each four times further than the one
  // before, up to 1024 << 20. The loop stops at the first start at or past the end, and the slice
  // cuts the last piece short by itself.
  const char* script =
      "import hashlib,sys\n"
      "f=open(sys.argv[1],'rb'); d=f.read(); m=hashlib.md5()\n"
      "for i in range(-1,11):\n"
      "  o=0 if i<0 else 1024<<(2*i)\n"
      "  if o>=len(d): break\n"
      "  m.update(d[o:o+1024])\n"
      "print(m.hexdigest())\n";
  std::ofstream(dir + "/pmd5.py") << script;
  // The sizes sit around the piece starts. 1024 ends right where the second piece would begin, so
  // one piece is hashed; 1025 adds a second of a single byte; 4500 gives a third of 4500 - 4096 =
  // 404 bytes. 262144 is 1024 << 8, again exactly a start, and 0 hashes no data at all.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{4096},
                      size_t{4500}, size_t{70000}, size_t{262144}, size_t{3 << 20}}) {
    std::string data(size, '\0');
    // A small xorshift generator fills the file with the same bytes on each run, so a failure can
    // be repeated. Varied bytes matter: in a file of equal bytes, a piece read from the wrong
    // offset would give the same digest.
    uint32_t x = 2463534242u + static_cast<uint32_t>(size);
    for (auto& ch : data) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      ch = static_cast<char>(x);
    }
    std::string path = dir + "/f.bin";
    ASSERT_TRUE(writer::WriteFileAtomic(path, data, 0644));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto got = PartialMD5(fd);
    close(fd);
    ASSERT_TRUE(got);
    auto want = testutil::RunCommand({"/usr/bin/python3", dir + "/pmd5.py", path});
    ASSERT_EQ(want.status, 0) << want.err;
    // Python's print ends its output with a newline, which the digest from PartialMD5 does not
    // have.
    EXPECT_EQ(*got + "\n", want.out) << size;
  }
  testutil::RemoveTree(dir);
  // RFC 1321's own examples.
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// Adds the two things KOReader's sync needs on top of the fixture: the headers that sign a request
// and the body that creates an account.
class KosyncTest : public ProgressTest {
 protected:
  // Ends each line with \r\n, as request() expects, so the result can be passed straight in as its
  // headers argument.
  static std::string auth(const std::string& user, const std::string& key) {
    return "Accept: application/vnd.koreader.v1+json\r\nx-auth-user: " + user +
           "\r\nx-auth-key: " + key + "\r\n";
  }
  // The "password" sent at registration is the same string that later goes into x-auth-key, so
  // tests pass one key to both helpers.
  static std::string account(const std::string& user, const std::string& key) {
    return EncodeJSON(Json{{"username", user}, {"password", key}});
  }
};

// Runs with default options, under which the first account can be made and the next is refused.
// The table after it depends on that first account, so its order after the registration matters.
TEST_F(KosyncTest, UsersRegisterWhileNoneExistsAndAuthorizeOnlyWithTheirKey) {
  start();
  const std::string key = Md5Hex("secret");
  Reply made = request("POST", "/kosync/users/create", account("reader", key));
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.header("Content-Type"), "application/json");
  EXPECT_EQ(json(made), Json::parse(R"({"username": "reader"})"));
  // The key is not kept as sent.
  auto file = writer::ReadFile(h_.root() + "/kosync_users.json");
  ASSERT_TRUE(file);
  // The file must not contain the key itself, yet the checks further down show that a server can
  // still verify it.
  EXPECT_THAT(*file, Not(HasSubstr(key)));

  // answer is the whole body without its final newline, so the order of the keys and the spacing
  // count as well. A missing document has a code of its own, 2004, while a missing progress,
  // percentage or device gives the general 2003.
  struct Case {
    std::string method, target, body, headers;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/kosync/users/create", account("second", key), "", 402,
       R"({"code":2005,"message":"User registration is disabled."})"},
      {"POST", "/kosync/users/create", R"({"username": "x"})", "", 403,
       R"({"code":2003,"message":"Invalid request"})"},
      {"GET", "/kosync/users/auth", "", auth("reader", key), 200, R"({"authorized":"OK"})"},
      {"GET", "/kosync/users/auth", "", auth("reader", Md5Hex("wrong")), 401,
       R"({"code":2001,"message":"Unauthorized"})"},
      {"GET", "/kosync/users/auth", "", auth("nobody", key), 401,
       R"({"code":2001,"message":"Unauthorized"})"},
      {"GET", "/kosync/users/auth", "", "", 401, R"({"code":2001,"message":"Unauthorized"})"},
      {"GET", "/kosync/syncs/progress/abc", "", auth("reader", "x"), 401,
       R"({"code":2001,"message":"Unauthorized"})"},
      {"PUT", "/kosync/syncs/progress", R"({"progress": "/body/DocFragment[3]", "percentage": 0.5,
        "device": "kobo"})", auth("reader", key), 403,
       R"({"code":2004,"message":"Field 'document' not provided."})"},
      {"PUT", "/kosync/syncs/progress", R"({"document": "abc", "percentage": 0.5,
        "device": "kobo"})", auth("reader", key), 403, R"({"code":2003,"message":"Invalid request"})"},
      {"PUT", "/kosync/syncs/progress", R"({"document": "abc", "progress": "x",
        "device": "kobo"})", auth("reader", key), 403, R"({"code":2003,"message":"Invalid request"})"},
      {"PUT", "/kosync/syncs/progress", R"({"document": "abc", "progress": "x",
        "percentage": 0.1})", auth("reader", key), 403, R"({"code":2003,"message":"Invalid request"})"},
      {"GET", "/kosync/syncs/progress/unknown", "", auth("reader", key), 200, "{}"},
  };
  // The refused pushes name document "abc" or none, and the pull for a document nobody pushed
  // answers an empty object with 200, not an error.
  for (const auto& c : cases) {
    Reply r = request(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(r.body, c.answer + "\n") << c.target << " " << c.body;
  }
  // A document that is no book of the library keeps KOReader's place as sent.
  Reply push = request("PUT", "/kosync/syncs/progress",
                       R"({"document": "foreign", "progress": "/body/DocFragment[9]/body/p[2]",
                           "percentage": 0.42, "device": "kobo", "device_id": "K1"})",
                       auth("reader", key));
  // "foreign" matches no served EPUB, so there is no chapter to map to and the place has to come
  // back in KOReader's own terms.
  ASSERT_EQ(push.status, 200) << push.body;
  EXPECT_EQ(json(push)["document"], "foreign");
  Json pull = json(request("GET", "/kosync/syncs/progress/foreign", "", auth("reader", key)));
  EXPECT_EQ(pull["progress"], "/body/DocFragment[9]/body/p[2]");
  EXPECT_EQ(pull["percentage"], 0.42);
  EXPECT_EQ(pull["device_id"], "K1");
  // The time is set when the place is pushed, not when it is asked for, so both answers must
  // agree.
  EXPECT_EQ(pull["timestamp"], json(push)["timestamp"]);
  // Kept across a restart, as are the users.
  ASSERT_TRUE(h_.Stop());
  // Both stores are opened anew after the server has stopped, so what they know can come only from
  // the files.
  SyncUsers users(h_.root(), Logger::Discard());
  EXPECT_TRUE(users.Authorized("reader", key));
  EXPECT_FALSE(users.Authorized("reader", Md5Hex("wrong")));
  EXPECT_TRUE(ProgressStore(h_.root(), Logger::Discard()).Foreign("foreign"));
}

// With the setting on, an existing user no longer closes registration, but a name that is taken
// still does, with code 2002 in place of 2005.
TEST_F(KosyncTest, RegistrationSettingLetsMoreUsersIn) {
  Options opts;
  opts.kosync_registration = true;
  start(opts);
  EXPECT_EQ(request("POST", "/kosync/users/create", account("one", "k1")).status, 201);
  EXPECT_EQ(request("POST", "/kosync/users/create", account("two", "k2")).status, 201);
  Reply taken = request("POST", "/kosync/users/create", account("two", "k3"));
  EXPECT_EQ(taken.status, 402);
  EXPECT_EQ(taken.body, "{\"code\":2002,\"message\":\"Username is already registered.\"}\n");
  // The refused attempt with k3 must leave the account as it was, so the first key still opens it.
  // The next line tries the key of user one, which is valid but belongs to another name.
  EXPECT_EQ(request("GET", "/kosync/users/auth", "", auth("two", "k2")).status, 200);
  EXPECT_EQ(request("GET", "/kosync/users/auth", "", auth("two", "k1")).status, 401);
}

// KOReader's place in a served EPUB moves the book's place, and the web
// reader's place answers KOReader with the chapter's spine position.
TEST_F(KosyncTest, PlacesInAServedEPUBAreTheBooksPlace) {
  // Chapter 4 is missing on purpose: from there on the number of a chapter and its place in the
  // book differ, so mixing them up gives a wrong chapter below.
  addBook("b", {1, 2, 3, 5, 6});
  start();
  ASSERT_EQ(request("POST", "/kosync/users/create", account("r", "k")).status, 201);
  Reply epub = request("GET", "/books/b/epub/5");
  ASSERT_EQ(epub.status, 200);
  std::string file = h_.root() + "/b.epub";
  ASSERT_TRUE(writer::WriteFileAtomic(file, epub.body, 0644));
  int fd = open(file.c_str(), O_RDONLY);
  // Takes the digest from the bytes as served, the way KOReader identifies a file, so pushes under
  // it must be traced back to this book.
  auto doc = PartialMD5(fd);
  close(fd);
  ASSERT_TRUE(doc);
  // DocFragment 1 and 2 are the cover and title pages; 6 is the fourth chapter, number 5.
  struct Case {
    std::string xp;
    int64_t chapter;
  } cases[] = {{"/body/DocFragment[6]/body/section/p[3]/text().4", 5},
               {"/body/DocFragment[3]/body/section/h1/text().0", 1},
               {"/body/DocFragment[1]/body", 1},
               {"/body/DocFragment[40]/body", 6},
               {"not an xpointer", 1}};
  // With two pages ahead of the chapters, fragment k stands for chapter index k - 3: fragment 6
  // gives index 3, which is chapter 5, and fragment 3 gives index 0, chapter 1. Fragment 1, the
  // cover, is held at the first chapter and fragment 40 at the last, chapter 6.
  for (const auto& c : cases) {
    Reply push = request("PUT", "/kosync/syncs/progress",
                         EncodeJSON(Json{{"document", *doc}, {"progress", c.xp},
                                         {"percentage", 0.3}, {"device", "kobo"},
                                         {"device_id", "K1"}}),
                         auth("r", "k"));
    ASSERT_EQ(push.status, 200) << push.body;
    Json web = json(request("GET", "/api/progress/b"));
    EXPECT_EQ(web["chapter"], c.chapter) << c.xp;
    EXPECT_EQ(web["device"], "kobo");
    // KOReader gets its own place back.
    Json back = json(request("GET", "/kosync/syncs/progress/" + *doc, "", auth("r", "k")));
    // Even where the chapter had to be held within the book, or the text could not be read at all,
    // KOReader gets the exact string it sent.
    EXPECT_EQ(back["progress"], c.xp);
  }
  // The file's name stands for it too.
  std::string by_name = Md5Hex("Title of b.epub");
  EXPECT_EQ(json(request("GET", "/kosync/syncs/progress/" + by_name, "", auth("r", "k")))["device"],
            "kobo");

  // Read after the pushes, so that the web change is not older than the last of them and is
  // accepted.
  int64_t later = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  ASSERT_EQ(request("PUT", "/api/progress/b", place(3, 0.5, later, "desktop")).status, 200);
  Json pull = json(request("GET", "/kosync/syncs/progress/" + *doc, "", auth("r", "k")));
  // Chapter 3 has index 2, and with the two leading pages and counting from 1 that makes fragment
  // 2 + 3 = 5. The place now comes from the web, so a position is built from the chapter instead
  // of handing back the old string.
  EXPECT_EQ(pull["progress"], "/body/DocFragment[5]/body/section/h1/text().0");
  // Two whole chapters and half of the third, out of five: 2.5 / 5 = 0.5.
  EXPECT_DOUBLE_EQ(pull["percentage"].get<double>(), (2 + 0.5) / 5);
  EXPECT_EQ(pull["device"], "desktop");
  // A web place has no device id from KOReader, so a fixed one is sent and must not be the K1 left
  // over from the last push.
  EXPECT_EQ(pull["device_id"], "quillery-web");
  // KOReader's sync counts in seconds and the store in milliseconds; the division drops the
  // remainder.
  EXPECT_EQ(pull["timestamp"], later / 1000);
  EXPECT_EQ(pull["document"], *doc);
}

}  // namespace
}  // namespace quillery::server
