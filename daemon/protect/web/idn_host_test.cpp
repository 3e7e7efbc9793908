// Host labels of URLs decoded from Punycode, and the holder of a decoded URL.
#include "daemon/protect/web/idn_host.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

// Checks which host labels idn_host_decode turns into lower-case UTF-8, which host sizes it
// refuses, and when idn_url_holder owns its text. The tests depend on one process-wide state, the
// LC_CTYPE locale: SetUp saves and replaces it before each test and TearDown puts it back. The
// saved name is copied into a string, because a later setlocale call may overwrite what the
// returned pointer shows. Table rows go through decoded(), so refusals and decoded texts compare
// alike.
class IdnHost : public testing::Test {
 protected:
  // towlower follows the locale: the daemon's is a UTF-8 one.
  void SetUp() override {
    saved_ = setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  }
  void TearDown() override { setlocale(LC_CTYPE, saved_.c_str()); }
  std::string saved_;
};

std::string decoded(const char *url) {
  char *text = idn_host_decode(url);
  if (!text) return "<none>";
  std::string copy = text;
  free(text);
  return copy;
}

TEST_F(IdnHost, DecodesEveryXnLabelOfTheHost) {
  // The literals are split after \xBC because a hex escape takes in every hex digit that follows,
  // and the c of "cher" is one.
  const struct {
    const char *url;
    const char *expected;
  } cases[] = {
      {"http://xn--bcher-kva.example/xn--bcher-kva?q", "http://b\xC3\xBC" "cher.example/xn--bcher-kva?q"},
      {"xn--bcher-kva.xn--bcher-kva.example", "b\xC3\xBC" "cher.b\xC3\xBC" "cher.example"},
      // Upper-case basic characters come out lower case.
      {"https://xn--Bcher-kva.example/", "https://b\xC3\xBC" "cher.example/"},
      {"http://XN--bcher-kva.example/", "http://XN--bcher-kva.example/"},
      {"http://www.example/a", "http://www.example/a"},
      {"http://xn--abc-.example", "http://abc.example"},
      {"http://a..b/", "http://a..b/"},
      {"", ""},
      // Chinese, from RFC 3492's samples.
      {"http://xn--ihqwcrb4cv8a8dqg056pqjye/", "http://\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88\xE4\xB8\x8D\xE8\xAF\xB4\xE4\xB8\xAD\xE6\x96\x87/"},
      // A port after the label is part of it: no Punycode.
      {"http://xn--bcher-kva:8080/", "<none>"},
      {"http://xn--bcher-kv!.example/", "<none>"},
      {"http://xn--999999999999a/", "<none>"},
  };
  for (const auto &c : cases) EXPECT_EQ(decoded(c.url), c.expected) << c.url;
  EXPECT_EQ(idn_host_decode(nullptr), nullptr);
}

TEST_F(IdnHost, OnlyDnsSizedHostsAreDecoded) {
  // "xn--4c" and k times 'a': k times U+00E4.
  const auto label = [](size_t k) { return "xn--4c" + std::string(k, 'a'); };
  const auto umlauts = [](size_t k) {
    std::string text;
    for (size_t i = 0; i < k; i++) text += "\xC3\xA4";
    return text;
  };
  const std::string long_plain(64, 'p');
  const std::string sixty_three(63, 'q');
  const std::string four_labels = sixty_three + "." + sixty_three + "." + sixty_three + "." +
                                  std::string(61, 'r');  // 253 in all
  // label(57) has 6 + 57 = 63 characters and still decodes; label(58) has 64 and does not.
  // "xn--bcher-kva." takes 14 characters, so four_labels.substr(14) adds 239 to make exactly 253,
  // while substr(13) makes 254 and is refused.
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {"http://" + label(57) + ".example/", "http://" + umlauts(57) + ".example/"},
      {"http://" + label(58) + ".example/", "<none>"},
      {"http://" + label(300000) + "/", "<none>"},
      {"http://xn--bcher-kva." + long_plain + "/", "<none>"},
      {"http://xn--bcher-kva." + four_labels.substr(14) + "/",
       "http://b\xC3\xBC" "cher." + four_labels.substr(14) + "/"},
      {"http://xn--bcher-kva." + four_labels.substr(13) + "/", "<none>"},
      // The bound is the host's: user-info, path and query are not counted.
      {"http://" + long_plain + "@xn--bcher-kva.example/" + long_plain,
       "http://" + long_plain + "@b\xC3\xBC" "cher.example/" + long_plain},
      {"http://xn--bcher-kva.example?" + four_labels,
       "http://b\xC3\xBC" "cher.example?" + four_labels},
  };
  // The message is cut to 80 characters because one row's URL is over 300000 long.
  for (const auto &c : cases)
    EXPECT_EQ(decoded(c.url.c_str()), c.expected) << c.url.substr(0, 80);
}

TEST_F(IdnHost, TheHolderOwnsOnlyADecodedCopy) {
  // The port makes the label undecodable, so the holder has to borrow: the check compares
  // pointers, not texts.
  const char *plain = "http://xn--bcher-kva:1/";
  idn_url_holder holder;
  idn_url_holder_set(&holder, plain);
  EXPECT_EQ(holder.text, plain);
  EXPECT_FALSE(holder.owned);
  idn_url_holder_release(&holder);
  EXPECT_EQ(holder.text, nullptr);

  idn_url_holder_set(&holder, "http://xn--bcher-kva.example/");
  EXPECT_TRUE(holder.owned);
  EXPECT_STREQ(holder.text, "http://b\xC3\xBC" "cher.example/");
  idn_url_holder_release(&holder);
  EXPECT_FALSE(holder.owned);
}

}  // namespace
