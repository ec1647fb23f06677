// The URL parser against Node's URL over a corpus of inputs, field by field, and the helpers
// around it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "net/url.hpp"

namespace {

using nlohmann::json;

std::string corpus_dir() { return TV_URL_CORPUS_DIR; }

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

std::vector<std::string> node_answers() {
  std::string command = std::string(TV_NODE_PROGRAM) + " " + corpus_dir() + "/node_url_fields.js " +
                        corpus_dir() + "/url_corpus.jsonl";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  while (pipe && !feof(pipe)) {
    std::size_t got = fread(chunk, 1, sizeof chunk, pipe);
    out.append(chunk, got);
  }
  if (pipe) pclose(pipe);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  return lines;
}

json our_fields(const json& entry) {
  const std::string input = entry[0].get<std::string>();
  base::Result<net::Url> url;
  if (entry.size() > 1) {
    auto base = net::parse_url(entry[1].get<std::string>());
    if (!base) return json{{"failure", true}};
    url = net::parse_url(input, &*base);
  } else {
    url = net::parse_url(input);
  }
  if (!url) return json{{"failure", true}};
  return json{{"href", url->href()},       {"protocol", url->protocol()}, {"username", url->username},
              {"password", url->password}, {"host", url->host()},         {"hostname", url->hostname()},
              {"port", url->port_text()},  {"pathname", url->pathname()}, {"search", url->search()},
              {"hash", url->hash()}};
}

TEST(UrlParse, MatchesNodeOverTheCorpus) {
  const auto corpus = read_lines(corpus_dir() + "/url_corpus.jsonl");
  const auto accepted_lines = read_lines(corpus_dir() + "/accepted_differences.txt");
  const std::set<std::string> accepted(accepted_lines.begin(), accepted_lines.end());
  const auto expected = node_answers();
  ASSERT_GE(corpus.size(), 500u);
  ASSERT_EQ(expected.size(), corpus.size()) << "node must answer every corpus line";
  int differences = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const json entry = json::parse(corpus[i]);
    const json want = json::parse(expected[i]);
    const json got = our_fields(entry);
    if (accepted.contains(corpus[i])) continue;
    if (got != want) {
      ++differences;
      ADD_FAILURE() << corpus[i] << "\n  node: " << want.dump() << "\n  ours: " << got.dump();
    }
  }
  EXPECT_EQ(differences, 0);
}

TEST(UrlParse, ErrorTexts) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"127.0.0.1:8080", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://a:99999/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto url = net::parse_url(c.input);
    ASSERT_FALSE(url) << c.input;
    EXPECT_EQ(url.error().message, c.error) << c.input;
  }
  auto opaque = net::parse_url("mailto:a@b");
  ASSERT_TRUE(opaque);
  auto rel = net::parse_url("x", &*opaque);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message, "relative URL with a cannot-be-a-base base");
}

// Host names through UTS #46 as browsers set it (non-transitional, CheckBidi and CheckJoiners
// on, CheckHyphens and STD3 rules off, no length check), bytes that IDNA must never see, and
// the user info's encode set.
TEST(UrlHostIdna, Table) {
  const std::string long_label = "\u00fc" + std::string(70, 'a');
  const struct {
    std::string input;
    std::string answer;  // the serialisation, or the error text
  } cases[] = {
      // Symbols, emoji and their ASCII forms are valid names.
      {"http://\u2603.net/", "http://xn--n3h.net/"},
      {"http://\U0001F4A9.la/", "http://xn--ls8h.la/"},
      {"http://xn--ls8h.la/", "http://xn--ls8h.la/"},
      {"http://XN--LS8H.la/", "http://xn--ls8h.la/"},
      {"http://%F0%9F%92%A9.la/", "http://xn--ls8h.la/"},
      // ASCII punctuation next to non-ASCII letters, and hyphens anywhere.
      {"http://a_\u00fc.com/", "http://xn--a_-yka.com/"},
      {"http://\u00fc!.com/", "http://xn--!-dha.com/"},
      {"http://\u00fc$.com/", "http://xn--$-dha.com/"},
      {"http://\u00fc-.de/", "http://xn----dha.de/"},
      {"http://-\u00fc.de/", "http://xn----eha.de/"},
      {"http://ab--\u00fc.de/", "http://xn--ab---3ra.de/"},
      {"http://xn--bcher.de/", "http://xn--bcher.de/"},
      // Non-transitional: sharp s stays; empty labels and long labels pass.
      {"http://\u00df.de/", "http://xn--zca.de/"},
      {"http://\u00dc./", "http://xn--tda./"},
      {"http://a..\u00fc/", "http://a..xn--tda/"},
      {"http://" + long_label + ".de/", "http://xn--" + std::string(70, 'a') + "-tgh.de/"},
      // A NUL (or any forbidden byte) ends nothing early: the host is refused whole.
      {"http://a%00\u00fc/", "invalid domain character"},
      {"http://127.0.0.1%00.\u00fc/", "invalid domain character"},
      {"http://\u00fc%3C.de/", "invalid domain character"},
      {"http://\u00fc\uFF1C.de/", "invalid domain character"},  // fullwidth < maps to <
      // Joiners and the bidi rule are checked; bad punycode is refused.
      {"http://a\u200Dc.de/", "invalid international domain name"},
      {"http://a\u05D0/", "invalid international domain name"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://xn--/", "invalid international domain name"},
      {"http://%C3/", "invalid international domain name"},
      // "^" in user info is percent-encoded.
      {"http://^@a/", "http://%5E@a/"},
      {"http://a:b^@c/", "http://a:b%5E@c/"},
  };
  for (const auto& c : cases) {
    auto url = net::parse_url(c.input);
    EXPECT_EQ(url ? url->href() : url.error().message, c.answer) << c.input;
  }
}

TEST(UrlParse, FilePathsAndFormEncoding) {
  auto url = net::file_url_from_path("/tmp/a b/c#d?e%f.html");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "file:///tmp/a%20b/c%23d%3Fe%25f.html");
  EXPECT_FALSE(net::file_url_from_path("tmp/a.html"));
  EXPECT_EQ(net::form_urlencode({{"q", "a b&c/天"}, {"x*-._~", "!'"}}),
            "q=a+b%26c%2F%E5%A4%A9&x*-._%7E=%21%27");
}

}  // namespace
