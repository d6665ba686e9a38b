/*
 * Checks how the settings for Redis are read from three variables, and how a URL loses its
 * password before it is shown. The fixture writes real password files into a fresh folder, since
 * one of the variables holds the path of a file. The main test hands each row's values to the
 * parser through a lookup function, so it need not change the environment of the process. A row
 * ends either in settings or in an error, and each error text is also searched for the password.
 * The last test needs no files and stands outside the fixture.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "backplane/RedisSettings.h"

namespace halvetra {
namespace {

// The table's URLs and the file "secret" hold this same value, so one search of an error text
// finds a leak from either source.
constexpr const char* kPassword = "s3cr3t";

// Password files in a folder of the test's own.
class RedisSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, and the folder's real name
    // is read back from pattern afterwards.
    std::string pattern = ::testing::TempDir() + "redis-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // The line feed must not end up in the password: the rows that read this file expect kPassword
    // alone.
    write("secret", std::string(kPassword) + "\n");
    // This file can be read but holds nothing except a line end, which is a different error from a
    // file that is missing.
    write("blank", "\r\n");
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so a file added in SetUp has to be added to this list
    // too.
    for (const char* name : {"secret", "blank"}) ::unlink((folder_ + "/" + name).c_str());
    ::rmdir(folder_.c_str());
  }

  void write(const char* name, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the parser opens it.
    std::ofstream(folder_ + "/" + name) << content;
  }
  std::string path(const char* name) const { return folder_ + "/" + name; }

  std::string folder_;
};

// Expected settings, with the values a bare URL gives as defaults, so that a row spells out only
// what differs. The arguments go by position: a row that names a channel must repeat the ones
// before it.
BackplaneSettings at(std::string host, std::uint16_t port = 6379, std::string user = "",
                     std::string password = "", int db = 0, std::string channel = "halvetra") {
  return {std::move(host), port, std::move(user), std::move(password), db, std::move(channel)};
}

TEST_F(RedisSettingsTest, ReadsTheVariablesOrNamesWhatIsWrong) {
  // For the three variables, nullopt means not set and "" means set but empty; the parser must
  // tell these apart. A row without an error and without settings, as "nothing set", expects
  // success with no settings in it.
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> file;  // a name in the folder, or a value as it is
    std::optional<std::string> channel;
    std::optional<BackplaneSettings> settings;  // when error is empty
    std::string error = {};                     // a part of the error's text
  };
  const std::string secret = path("secret");
  // Escapes are decoded after the URL is split: "p%40ss%3A%2f" gives "p@ss:/", and its @, colon
  // and slash divide nothing. The scheme matches in any case, while the host keeps its own, as in
  // "Cache.lan". The port may go from 1 to 65535, so 0 and 65536 are both refused.
  const Case cases[] = {
      {"nothing set", {}, {}, {}, std::nullopt},
      {"host alone", "redis://localhost", {}, {}, at("localhost")},
      {"port and database", "redis://127.0.0.1:6380/2", {}, {}, at("127.0.0.1", 6380, "", "", 2)},
      {"scheme in any case", "REDIS://Cache.lan:1/0", {}, {}, at("Cache.lan", 1)},
      {"a lone slash", "redis://h/", {}, {}, at("h")},
      {"password alone", "redis://:s3cr3t@h", {}, {}, at("h", 6379, "", kPassword)},
      {"user and password", "redis://alice:s3cr3t@h", {}, {}, at("h", 6379, "alice", kPassword)},
      {"percent-decoded",
       "redis://al%69ce:p%40ss%3A%2f@h",
       {},
       {},
       at("h", 6379, "alice", "p@ss:/")},
      {"IPv6 with port", "redis://[::1]:7000", {}, {}, at("::1", 7000)},
      {"IPv6 alone", "redis://[fe80::1]", {}, {}, at("fe80::1")},
      {"channel named", "redis://h", {}, "rooms", at("h", 6379, "", "", 0, "rooms")},
      {"password from a file", "redis://h", secret, {}, at("h", 6379, "", kPassword)},
      {"user in the URL, password in a file",
       "redis://alice@h",
       secret,
       {},
       at("h", 6379, "alice", kPassword)},

      {"TLS",
       "rediss://h",
       {},
       {},
       {},
       "HALVETRA_REDIS_URL: TLS to Redis (rediss://) is not supported"},
      {"another scheme", "http://h", {}, {}, {}, "only redis:// is supported"},
      {"no scheme", "h:6379", {}, {}, {}, "no redis:// in front"},
      {"empty", "", {}, {}, {}, "HALVETRA_REDIS_URL is set but empty"},
      {"no host", "redis://", {}, {}, {}, "no host"},
      {"port 0", "redis://h:0", {}, {}, {}, "the port must be"},
      {"port too big", "redis://h:65536", {}, {}, {}, "the port must be"},
      {"port not a number", "redis://h:x", {}, {}, {}, "the port must be"},
      {"port missing", "redis://h:", {}, {}, {}, "the port must be"},
      {"database not a number", "redis://h/x", {}, {}, {}, "the database must be"},
      {"database negative", "redis://h/-1", {}, {}, {}, "the database must be"},
      {"a longer path", "redis://h/1/2", {}, {}, {}, "the database must be"},
      {"options", "redis://h?db=1", {}, {}, {}, "options after ? or #"},
      {"IPv6 bare", "redis://::1", {}, {}, {}, "an IPv6 address goes in brackets"},
      {"IPv6 unclosed", "redis://[::1", {}, {}, {}, "without its ]"},
      {"junk in the host", "redis://h o", {}, {}, {}, "a bad host name"},
      {"user without a password", "redis://alice@h", {}, {}, {}, "\"alice\" but no password"},
      {"bad escape, password hidden",
       "redis://:s3cr3t%zz@h",
       {},
       {},
       {},
       "a bad %-escape in the password, in \"redis://:***@h\""},
      {"bad port, password hidden", "redis://u:s3cr3t@h:x", {}, {}, {}, "in \"redis://u:***@h:x\""},
      {"password twice", "redis://:s3cr3t@h", secret, {}, {}, "give it once"},
      {"file named empty",
       "redis://h",
       "",
       {},
       {},
       "HALVETRA_REDIS_PASSWORD_FILE is set but empty"},
      {"file missing",
       "redis://h",
       path("missing"),
       {},
       {},
       "HALVETRA_REDIS_PASSWORD_FILE: " + path("missing") + ": cannot read it: No such file"},
      {"file a folder", "redis://h", folder_, {}, {}, "cannot read it"},
      {"file blank", "redis://h", path("blank"), {}, {}, "holds no password"},
      {"channel empty", "redis://h", {}, "", {}, "HALVETRA_REDIS_CHANNEL is set but empty"},
      {"channel with a line feed", "redis://h", {}, "a\nb", {}, "control character"},
      {"channel without a URL", {}, {}, "rooms", {}, "HALVETRA_REDIS_CHANNEL is set but"},
      {"file without a URL", {}, secret, {}, {}, "HALVETRA_REDIS_PASSWORD_FILE is set but"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // at() throws for a name that is not in the map, so a misspelt or additional variable fails
    // the test instead of passing as one that is not set.
    const std::map<std::string_view, std::optional<std::string>> variables = {
        {"HALVETRA_REDIS_URL", c.url},
        {"HALVETRA_REDIS_PASSWORD_FILE", c.file},
        {"HALVETRA_REDIS_CHANNEL", c.channel},
    };
    auto parsed = redisSettings([&](std::string_view name) { return variables.at(name); });
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().printedForm;
      EXPECT_EQ(parsed.value(), c.settings);
    } else {
      ASSERT_FALSE(parsed.ok());
      const std::string& text = parsed.error().printedForm;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      // Checked for each row that fails, not just those about hiding, so a new error that quotes
      // the URL as it came is caught too.
      EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    }
  }
}

TEST(RedisSettings, RedactsThePasswordOfAUrl) {
  // The password runs from the colon after the user to the last @, so "u:s3@cr3t@h" becomes
  // "u:***@h" with no piece left over. Without an @ a colon only marks the port, and a user with
  // no colon has nothing to hide.
  const std::pair<const char*, const char*> cases[] = {
      {"redis://u:s3cr3t@h:1/0", "redis://u:***@h:1/0"},
      {"redis://:s3cr3t@h", "redis://:***@h"},
      {"redis://u:s3@cr3t@h", "redis://u:***@h"},  // an @ left unescaped
      {"redis://u:s3/cr3t@h", "redis://u:***@h"},  // a / left unescaped
      {"u:s3cr3t@h", "u:***@h"},
      {"redis://u@h", "redis://u@h"},
      {"redis://h:1/0", "redis://h:1/0"},
  };
  for (const auto& [url, redacted] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(redactedRedisUrl(url), redacted);
  }
}

}  // namespace
}  // namespace halvetra
