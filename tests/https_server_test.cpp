// The loopback HTTPS server that every network test relies on, checked with plain libcurl: ranges,
// framing, scripted answers, cuts, pace, the request log, and a prompt stop.
#include "tests/support/https_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"

namespace tollivane {
namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::certificates;
using ::tollivane::testing::HttpsServer;
using ::tollivane::testing::randomBytes;
using ::tollivane::testing::RequestRecord;
using Clock = std::chrono::steady_clock;

// What a client saw of one request.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case

  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found != headers.end() ? found->second : "<none>";
  }
};

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* fetched) {
  static_cast<Fetched*>(fetched)->body.append(data, size * count);
  return size * count;
}

std::size_t keepHeader(char* data, std::size_t size, std::size_t count, void* fetched) {
  const std::string line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t start = std::min(line.find_first_not_of(' ', colon + 1), line.size());
    const std::size_t end = std::max(line.find_last_not_of("\r\n") + 1, start);
    static_cast<Fetched*>(fetched)->headers[name] = line.substr(start, end - start);
  }
  return size * count;
}

// One request over HTTP/1.1 with `headers` ("Name: value") added; `head` asks with HEAD.
Fetched fetch(const std::string& url, const std::vector<std::string>& headers = {},
              bool head = false) {
  Fetched fetched;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, certificates().caBundle.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy.get(), CURLOPT_NOBODY, head ? 1L : 0L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &fetched);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, keepHeader);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &fetched);
  fetched.code = curl_easy_perform(easy.get());
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &fetched.status);
  curl_slist_free_all(list);
  return fetched;
}

class HttpsServerTest : public ::testing::Test {
 protected:
  HttpsServer server_{certificates().serverChain, certificates().serverKey};
};

const std::string kBody = randomBytes(1000, 21);
const std::string kTag = "\"v1\"";
const std::string kDate = "Wed, 21 Oct 2015 07:28:00 GMT";

Answer ranged() {
  Answer answer = Answer::rangedFile(kBody, kTag);
  answer.lastModified = kDate;
  return answer;
}
Answer shifted(std::int64_t shift) {
  Answer answer = ranged();
  answer.contentRangeShift = shift;
  return answer;
}
// A host as the hosting service's storage is about ranges.
Answer likeTheService() {
  Answer answer = ranged();
  answer.multiRangeStatus = 501;
  answer.suffixRangesWhole = true;
  return answer;
}
Answer claiming(std::string contentRange) {
  Answer answer = ranged();
  answer.contentRange = std::move(contentRange);
  return answer;
}

TEST_F(HttpsServerTest, AnswersRangesAsAnAssetHostDoes) {
  struct Case {
    const char* what;
    Answer answer;
    std::vector<std::string> request;
    long status;
    std::size_t begin, end;    // the slice of kBody expected
    const char* contentRange;  // "<none>": no such header
  };
  const std::vector<Case> cases = {
      {"open range", ranged(), {"Range: bytes=100-"}, 206, 100, 1000, "bytes 100-999/1000"},
      {"closed range", ranged(), {"Range: bytes=100-199"}, 206, 100, 200, "bytes 100-199/1000"},
      {"range past the end",
       ranged(),
       {"Range: bytes=900-5000"},
       206,
       900,
       1000,
       "bytes 900-999/1000"},
      {"last bytes", ranged(), {"Range: bytes=-10"}, 206, 990, 1000, "bytes 990-999/1000"},
      {"etag holds",
       ranged(),
       {"Range: bytes=100-", "If-Range: " + kTag},
       206,
       100,
       1000,
       "bytes 100-999/1000"},
      {"date holds",
       ranged(),
       {"Range: bytes=100-", "If-Range: " + kDate},
       206,
       100,
       1000,
       "bytes 100-999/1000"},
      {"etag changed", ranged(), {"Range: bytes=100-", "If-Range: \"v0\""}, 200, 0, 1000, "<none>"},
      {"weak etag", ranged(), {"Range: bytes=100-", "If-Range: W/" + kTag}, 200, 0, 1000, "<none>"},
      {"starts at the end", ranged(), {"Range: bytes=1000-"}, 416, 0, 0, "bytes */1000"},
      {"two ranges", ranged(), {"Range: bytes=0-1,5-6"}, 200, 0, 1000, "<none>"},
      {"no ranges served", Answer::file(kBody), {"Range: bytes=100-"}, 200, 0, 1000, "<none>"},
      {"the service: two ranges", likeTheService(), {"Range: bytes=0-1,5-6"}, 501, 0, 0, "<none>"},
      {"the service: last bytes", likeTheService(), {"Range: bytes=-10"}, 200, 0, 1000, "<none>"},
      {"the service: one range",
       likeTheService(),
       {"Range: bytes=100-199"},
       206,
       100,
       200,
       "bytes 100-199/1000"},
      {"lying start", shifted(5), {"Range: bytes=100-"}, 206, 100, 1000, "bytes 105-1004/1000"},
      {"lying total",
       claiming("bytes 100-999/2000"),
       {"Range: bytes=100-"},
       206,
       100,
       1000,
       "bytes 100-999/2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.on("/asset", c.answer);
    const Fetched fetched = fetch(server_.url("/asset"), c.request);
    EXPECT_EQ(fetched.code, CURLE_OK);
    EXPECT_EQ(fetched.status, c.status);
    EXPECT_EQ(fetched.body, kBody.substr(c.begin, c.end - c.begin));
    EXPECT_EQ(fetched.header("content-length"), std::to_string(c.end - c.begin));
    EXPECT_EQ(fetched.header("content-range"), c.contentRange);
    EXPECT_EQ(fetched.header("accept-ranges"), c.answer.servesRanges ? "bytes" : "<none>");
    EXPECT_EQ(fetched.header("etag"), c.answer.servesRanges ? kTag : "<none>");
  }
}

TEST_F(HttpsServerTest, FramesBodiesAsTold) {
  Answer chunked = Answer::file(kBody);
  chunked.chunked = true;
  chunked.pieceSize = 300;
  Answer chunkedCut = chunked;
  chunkedCut.cutAfter = 700;
  Answer unframed = Answer::file(kBody);
  unframed.announceLength = false;
  Answer unframedCut = unframed;
  unframedCut.cutAfter = 600;
  Answer noContent = Answer::file("never sent");
  noContent.status = 204;
  struct Case {
    const char* what;
    Answer answer;
    bool head;
    CURLcode code;
    std::size_t bodySize;
    const char* contentLength;
    const char* transferEncoding;
  };
  const std::vector<Case> cases = {
      {"chunked", chunked, false, CURLE_OK, 1000, "<none>", "chunked"},
      {"chunked and cut", chunkedCut, false, CURLE_PARTIAL_FILE, 700, "<none>", "chunked"},
      // Without a length, the end of the connection is the end of the body, so a cut looks whole.
      {"unframed", unframed, false, CURLE_OK, 1000, "<none>", "<none>"},
      {"unframed and cut", unframedCut, false, CURLE_OK, 600, "<none>", "<none>"},
      {"no content", noContent, false, CURLE_OK, 0, "<none>", "<none>"},
      {"head", Answer::file(kBody), true, CURLE_OK, 0, "1000", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.on("/asset", c.answer);
    const Fetched fetched = fetch(server_.url("/asset"), {}, c.head);
    EXPECT_EQ(fetched.code, c.code);
    EXPECT_EQ(fetched.body, kBody.substr(0, c.bodySize));
    EXPECT_EQ(fetched.header("content-length"), c.contentLength);
    EXPECT_EQ(fetched.header("transfer-encoding"), c.transferEncoding);
  }
}

TEST_F(HttpsServerTest, CutsCountFromTheRangeOrFromTheFile) {
  Answer perConnection = ranged();
  perConnection.cutAfter = 300;
  Answer atOffset = ranged();
  atOffset.sendBytes = 500;
  struct Case {
    const char* what;
    Answer answer;
    std::vector<std::string> request;
    std::size_t begin, end;  // the slice of kBody that arrives
  };
  const std::vector<Case> cases = {
      {"cut after 300, whole", perConnection, {}, 0, 300},
      {"cut after 300, from 400", perConnection, {"Range: bytes=400-"}, 400, 700},
      {"cut after 300, short range", perConnection, {"Range: bytes=400-499"}, 400, 500},
      {"broken at 500, whole", atOffset, {}, 0, 500},
      {"broken at 500, from 400", atOffset, {"Range: bytes=400-"}, 400, 500},
      {"broken at 500, from 600", atOffset, {"Range: bytes=600-"}, 600, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.on("/asset", c.answer);
    const Fetched fetched = fetch(server_.url("/asset"), c.request);
    const bool whole = fetched.header("content-length") == std::to_string(fetched.body.size());
    EXPECT_EQ(fetched.code, whole ? CURLE_OK : CURLE_PARTIAL_FILE);
    EXPECT_EQ(fetched.body, kBody.substr(c.begin, c.end - c.begin));
    EXPECT_EQ(server_.requestLog().back().bodyBytesSent, c.end - c.begin);
  }
}

TEST_F(HttpsServerTest, ScriptedAnswersComeInOrderAndTheLastRepeats) {
  server_.script("/asset", {Answer::busy(503, "1"), Answer::error(429), Answer::file("build"),
                            Answer::file("last")});
  const std::vector<std::pair<long, std::string>> expected = {
      {503, "1"}, {429, "<none>"}, {200, "<none>"}, {200, "<none>"}, {200, "<none>"}};
  std::vector<std::string> bodies;
  for (const auto& [status, retryAfter] : expected) {
    const Fetched fetched = fetch(server_.url("/asset"));
    EXPECT_EQ(fetched.status, status);
    EXPECT_EQ(fetched.header("retry-after"), retryAfter);
    bodies.push_back(status == 200 ? fetched.body : "");
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"", "", "build", "last", "last"}));
  // A new answer replaces the script and holds from the next request on.
  server_.on("/asset", Answer::file("changed"));
  EXPECT_EQ(fetch(server_.url("/asset")).body, "changed");
  EXPECT_EQ(fetch(server_.url("/asset")).body, "changed");
}

TEST_F(HttpsServerTest, LogsWhatWasAskedAndWhatWasSent) {
  server_.on("/asset", ranged());
  const Clock::time_point before = Clock::now();
  fetch(server_.url("/asset"),
        {"User-Agent: probe/1", "Accept: application/octet-stream",
         "X-GitHub-Api-Version: 2022-11-28", "Range: bytes=10-", "If-Range: " + kTag});
  fetch(server_.url("/elsewhere"), {});
  fetch(server_.url("/asset"), {"Range: bytes=5000-"}, true);

  const std::vector<RequestRecord> log = server_.requestLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(server_.requests(), 3);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/asset");
  EXPECT_EQ(log[0].header("user-agent"), "probe/1");
  EXPECT_EQ(log[0].header("accept"), "application/octet-stream");
  EXPECT_EQ(log[0].header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(log[0].header("range"), "bytes=10-");
  EXPECT_EQ(log[0].header("if-range"), kTag);
  EXPECT_EQ(log[0].header("host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].bodyBytesSent, 990u);
  EXPECT_GE(log[0].arrived, before);
  EXPECT_EQ(log[1].path, "/elsewhere");
  EXPECT_EQ(log[1].status, 404);
  EXPECT_EQ(log[1].header("range"), "");
  EXPECT_EQ(log[2].method, "HEAD");
  EXPECT_EQ(log[2].status, 416);
  EXPECT_EQ(log[2].bodyBytesSent, 0u);
  EXPECT_EQ(server_.requestsFor("/asset").size(), 2u);
  EXPECT_EQ(server_.bodyBytesSent(), 990u + Answer::error(404).body.size());

  server_.clearLog();
  EXPECT_TRUE(server_.requestLog().empty());
  EXPECT_EQ(server_.bodyBytesSent(), 0u);
  EXPECT_EQ(server_.requests(), 3);  // the count since the start stays
  fetch(server_.url("/asset"));
  EXPECT_EQ(server_.requestsFor("/asset").size(), 1u);
}

TEST_F(HttpsServerTest, PacesARateCapAndASlowHead) {
  const std::string big = randomBytes(1024 * 1024, 22);
  Answer capped = Answer::file(big);
  capped.bytesPerSecond = 2 * 1024 * 1024;
  Answer late = Answer::file("late");
  late.delayBeforeHead = std::chrono::milliseconds(300);
  // The first 256 KiB at once, the other 768 at 2 MiB a second: 375 ms.
  Answer burst = capped;
  burst.burstBytes = 256 * 1024;
  server_.on("/capped", capped);
  server_.on("/late", late);
  server_.on("/burst", burst);
  for (const char* path : {"/capped", "/late", "/burst"}) {
    SCOPED_TRACE(path);
    const Clock::time_point start = Clock::now();
    const Fetched fetched = fetch(server_.url(path));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(fetched.code, CURLE_OK);
  }
}

TEST_F(HttpsServerTest, ServesEightConnectionsAtOnce) {
  const std::string big = randomBytes(8 * 256 * 1024, 23);
  Answer answer = Answer::rangedFile(big, kTag);
  answer.bytesPerSecond = 4 * 1024 * 1024;  // slow enough that they overlap
  server_.on("/big", answer);
  std::vector<Fetched> parts(8);
  std::vector<std::thread> clients;
  const std::size_t share = big.size() / parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    clients.emplace_back([&, i] {
      const std::string range =
          "Range: bytes=" + std::to_string(i * share) + "-" + std::to_string((i + 1) * share - 1);
      parts[i] = fetch(server_.url("/big"), {range, "If-Range: " + kTag});
    });
  }
  for (std::thread& client : clients) client.join();
  std::string joined;
  for (const Fetched& part : parts) {
    EXPECT_EQ(part.status, 206);
    joined += part.body;
  }
  EXPECT_TRUE(joined == big);
  EXPECT_EQ(server_.bodyBytesSent(), big.size());
}

TEST(HttpsServerStop, IsPromptWhileConnectionsStallCrawlOrSayNothing) {
  auto server = std::make_unique<HttpsServer>(certificates().serverChain, certificates().serverKey);
  Answer stalled = Answer::file(randomBytes(100 * 1024, 24));
  stalled.sendBytes = 1000;
  stalled.stallAfterSend = true;
  Answer crawling = Answer::file(randomBytes(100 * 1024, 25));
  crawling.bytesPerSecond = 100;
  Answer late = Answer::file("late");
  late.delayBeforeHead = std::chrono::hours(1);
  server->on("/stalled", stalled);
  server->on("/crawling", crawling);
  server->on("/late", late);
  std::vector<std::thread> clients;
  for (const char* path : {"/stalled", "/crawling", "/late"}) {
    clients.emplace_back([url = server->url(path)] { fetch(url); });
  }
  // A client that connects and never starts TLS.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(server->port());
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  while (server->requests() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const Clock::time_point start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  for (std::thread& client : clients) client.join();
  close(silent);
}

}  // namespace
}  // namespace tollivane
