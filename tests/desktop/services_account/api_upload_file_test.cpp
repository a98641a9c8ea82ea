#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "tests/desktop/services_account/api_fixture.h"

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;

class UploadFile : public ApiFixture {
 protected:
  // Files the body writer left in the upload folder.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(temp.path() / "tmp")) files.push_back(entry);
    return files;
  }
  ApiClient uploader() const {
    fs::create_directories(temp.path() / "tmp");
    return ApiClient(servers(), ServerConfig::session(), ServerConfig::plainSession(), kVersionTag,
                     temp.path() / "tmp");
  }
  fs::path recording(const std::string& name, const std::string& bytes) const {
    fs::create_directories(temp.path() / "rec");
    const auto file = temp.path() / "rec" / name;
    writeFile(file, bytes);
    return file;
  }
  static std::string boundaryOf(const RecordedRequest& request) {
    const std::string prefix = "multipart/form-data; boundary=";
    const auto type = request.header("Content-Type");
    EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
    return type.substr(prefix.size());
  }
};

std::string expectedBody(const std::string& boundary, const std::string& name,
                         const std::string& audio) {
  return "--" + boundary + "\r\n" +
         "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n" +
         "Content-Type: audio/mp4\r\n" + "\r\n" + audio + "\r\n--" + boundary + "--\r\n";
}

TEST_F(UploadFile, BodyFileHoldsTheExactMultipartBytes) {
  struct Case {
    std::string name;
    std::string written;  // as it stands in the part header
    std::string audio;
  };
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
  std::string big(5 * 512 * 1024, '\0');  // 2.5 MiB: three copy chunks, the last short
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const Case cases[] = {
      {"запись 1.m4a", "запись 1.m4a", allBytes},
      {"empty.m4a", "empty.m4a", ""},
      {"big.m4a", "big.m4a", big},
      {"a\"b\rc\nd.m4a", "a%22b%0Dc%0Ad.m4a", "x"},
  };
  fs::create_directories(temp.path() / "tmp");
  for (const auto& c : cases) {
    const auto file = recording(c.name, c.audio);
    const auto body = ApiClient::multipartBodyFile(file, "quorbel-BOUNDARY", temp.path() / "tmp");
    EXPECT_EQ(readFile(body), expectedBody("quorbel-BOUNDARY", c.written, c.audio)) << c.name;
    fs::remove(body);
  }
}

TEST_F(UploadFile, StreamsTheBodyWithItsHeaders) {
  server.on("POST", "/uploads/file", ScriptedResponse{201, "{}"});
  std::string audio;
  for (int i = 0; i < 256; ++i) audio.push_back(static_cast<char>(i));
  const auto file = recording("запись 1.m4a", audio);

  uploader().uploadFile(file, "upload-token");

  const auto request = only("POST", "/uploads/file");
  const auto boundary = boundaryOf(request);
  EXPECT_TRUE(std::regex_match(
      boundary, std::regex("quorbel-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << boundary;
  EXPECT_EQ(request.header("Content-Length"),
            std::to_string(expectedBody(boundary, "запись 1.m4a", audio).size()));
  ASSERT_EQ(request.parts.size(), 1u);
  EXPECT_EQ(request.parts[0].name, "file");
  EXPECT_EQ(request.parts[0].filename, "запись 1.m4a");
  EXPECT_EQ(request.parts[0].contentType, "audio/mp4");
  EXPECT_EQ(request.parts[0].content, audio);
  EXPECT_EQ(request.header("Authorization"), "Bearer upload-token");
  EXPECT_EQ(request.header("X-Client-Version"), kVersionTag);
  EXPECT_EQ(request.header("User-Agent"), ServerConfig::userAgent);
  EXPECT_FALSE(request.hasHeader("Idempotency-Key"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UploadFile, TheBodyFileIsGoneOnEveryPath) {
  const auto file = recording("r.m4a", "audio");
  server.on("POST", "/uploads/file", ScriptedResponse{500, "boom"});
  EXPECT_THROW(uploader().uploadFile(file, "t"), ApiError);
  EXPECT_TRUE(leftovers().empty());

  server.on("POST", "/uploads/file",
            ScriptedResponse{200, "{}", "application/json", {}, {}, /*dropConnection=*/true});
  EXPECT_THROW(uploader().uploadFile(file, "t"), TransportError);
  EXPECT_TRUE(leftovers().empty());

  const ApiClient nowhere(ServerConfig{"", "", "http://127.0.0.1:1", ""}, ServerConfig::session(),
                          ServerConfig::plainSession(), kVersionTag, temp.path() / "tmp");
  EXPECT_THROW(nowhere.uploadFile(file, "t"), TransportError);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UploadFile, ARecordingThatCannotBeReadSendsNothing) {
  server.on("POST", "/uploads/file", ScriptedResponse{200, ""});
  // Opens, but every read fails (EISDIR): the body must not go out short.
  fs::create_directories(temp.path() / "rec" / "folder.m4a");
  EXPECT_THROW(uploader().uploadFile(temp.path() / "rec" / "folder.m4a", "t"), std::system_error);
  EXPECT_THROW(uploader().uploadFile(temp.path() / "rec" / "missing.m4a", "t"), std::system_error);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UploadFile, TheBodyFileIsPrivate) {
  const auto file = recording("r.m4a", "audio");
  fs::create_directories(temp.path() / "tmp");
  const auto body = ApiClient::multipartBodyFile(file, "quorbel-B", temp.path() / "tmp");
  struct stat info {};
  ASSERT_EQ(::stat(body.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(body.filename().string().rfind("qor-upload-", 0), 0u);
  EXPECT_EQ(body.extension(), ".tmp");
  fs::remove(body);
}

TEST_F(UploadFile, OverlappingCallsUseTheirOwnBoundaries) {
  server.on("POST", "/uploads/file", ScriptedResponse{200, ""});
  const auto a = recording("a.m4a", std::string(300000, 'a'));
  const auto b = recording("b.m4a", std::string(300000, 'b'));
  const auto client = uploader();
  std::thread first([&] { client.uploadFile(a, "ta"); });
  std::thread second([&] { client.uploadFile(b, "tb"); });
  first.join();
  second.join();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(boundaryOf(requests[0]), boundaryOf(requests[1]));
  for (const auto& request : requests) {
    const char fill = request.header("Authorization") == "Bearer ta" ? 'a' : 'b';
    ASSERT_EQ(request.parts.size(), 1u);
    EXPECT_EQ(request.parts[0].content, std::string(300000, fill));
  }
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace quorbel::test
