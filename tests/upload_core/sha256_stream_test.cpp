#include "upload_core/sha256_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <stop_token>

#include "tests/support/temp_dir.h"

namespace quorbel::upload {
namespace {

using Kind = Sha256StreamError::Kind;

std::string digestOf(const std::string& bytes) {
  Sha256Stream s;
  s.update(bytes);
  return s.digest(static_cast<std::int64_t>(bytes.size()));
}

template <typename F>
void expectError(F&& f, Kind kind) {
  try {
    f();
    ADD_FAILURE() << "no throw";
  } catch (const Sha256StreamError& e) {
    EXPECT_EQ(e.kind(), kind);
  }
}

TEST(Sha256Stream, MatchesTheStandardVectors) {
  const std::string million(1'000'000, 'a');
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, hex] : vectors) EXPECT_EQ(digestOf(input), hex) << input.size();
}

TEST(Sha256Stream, AnySplitIntoChunksGivesTheSameDigest) {
  std::mt19937 random(7);
  std::string bytes(300'000, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  const std::string whole = digestOf(bytes);
  for (int trial = 0; trial < 20; ++trial) {
    Sha256Stream s;
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t n = std::min<std::size_t>(random() % 70'000, bytes.size() - at);
      s.update(bytes.data() + at, n);  // empty chunks included
      at += n;
    }
    EXPECT_EQ(s.digest(static_cast<std::int64_t>(bytes.size())), whole);
  }
}

TEST(Sha256Stream, StatesRefuseWhatTheyCannotVouchFor) {
  {  // closed after a digest
    Sha256Stream s;
    s.digest();
    expectError([&] { s.digest(); }, Kind::closed);
    expectError([&] { s.update("x"); }, Kind::closed);
  }
  {  // broken before a digest
    Sha256Stream s;
    s.update("abc");
    s.invalidate();
    expectError([&] { s.digest(); }, Kind::broken);
    expectError([&] { s.update("x"); }, Kind::broken);
  }
  {  // broken wins over closed
    Sha256Stream s;
    s.digest();
    s.invalidate();
    expectError([&] { s.update("x"); }, Kind::broken);
    expectError([&] { s.digest(); }, Kind::broken);
  }
  for (const std::int64_t expected : {2, 4, -1}) {  // a count off by one breaks for good
    Sha256Stream s;
    s.update("abc");
    expectError([&] { s.digest(expected); }, Kind::broken);
    expectError([&] { s.digest(); }, Kind::broken);
  }
}

TEST(Sha256Stream, FileDigestReadsTheWholeFile) {
  test::TempDir dir;
  std::string bytes(3 * (1 << 20) + 17, 'q');
  test::writeFile(dir / "f", bytes);
  EXPECT_EQ(sha256OfFile(dir / "f"), digestOf(bytes));
  test::writeFile(dir / "empty", "");
  EXPECT_EQ(sha256OfFile(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(sha256OfFile(dir / "missing"), std::system_error);

  // A stop ends the reading: the run it belongs to is quitting.
  std::stop_source stopped;
  stopped.request_stop();
  try {
    sha256OfFile(dir / "f", stopped.get_token());
    ADD_FAILURE() << "a stopped digest was taken";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::operation_canceled);
  }
  EXPECT_EQ(sha256OfFile(dir / "f", std::stop_source().get_token()), digestOf(bytes));
}

}  // namespace
}  // namespace quorbel::upload
